#include "lumora/signaling/tokens.hpp"

#include <gtest/gtest.h>

#include "lumora/protocol/json.hpp"

namespace lumora::signaling {
namespace {
using namespace std::chrono_literals;
using protocol::Role;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string payload_of(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto decoded = base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  return std::string(decoded->begin(), decoded->end());
}

TEST(TokenIssuer, IssueVerifyRoundTripWithLeeway) {
  ManualClock clock(1'800'000'000'500);
  TokenIssuer issuer(bytes("secret"), 100, clock);
  Uuid id = Uuid::new_v4();
  auto issued = issuer.issue(id, "123456", Role::tv);
  ASSERT_TRUE(issued);
  EXPECT_EQ(
      payload_of(issued->token),
      R"({"sub":")" + id.to_string() + R"(","room":"123456","role":"tv","exp":1800000100,"iat":1800000000})");
  EXPECT_EQ(issued->expires_at_ms, 1'800'000'100'000u);
  auto claims = issuer.verify(issued->token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(*claims, (Claims{id, "123456", Role::tv, 1'800'000'100, 1'800'000'000}));

  clock.advance(105s);
  EXPECT_TRUE(issuer.verify(issued->token));
  clock.advance(1s);
  EXPECT_EQ(issuer.verify(issued->token).error().to_string(), "invalid session token: expired signature");
}

TEST(TokenIssuer, RefusesForeignAndMalformedTokens) {
  ManualClock clock(1'800'000'000'000);
  TokenIssuer issuer(bytes("secret"), 100, clock);
  auto signed_with = [&](std::string_view key, std::string_view claims) {
    return sign_hs256(bytes(key), claims);
  };
  auto swap_header = [](std::string token, std::string_view header) {
    return base64url_encode(bytes(header)) + token.substr(token.find('.'));
  };
  std::string good =
      R"({"sub":"0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01","room":"1","role":"pc","exp":1800000050,"iat":1})";
  auto good_token = signed_with("secret", good);
  struct Case {
    std::string token;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {good_token, ""},
      {signed_with(
           "secret",
           R"({"sub":"0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01","room":"1","role":"pc","exp":1800000050,"iat":1,"x":[]})"),
       ""},
      {signed_with("other", good), "invalid signature"},
      {swap_header(good_token, R"({"alg":"HS512","typ":"JWT"})"), "invalid algorithm"},
      {swap_header(good_token, R"({"alg":"none"})"), "invalid algorithm"},
      {signed_with("secret",
                   R"({"sub":"0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01","room":"1","exp":1800000050,"iat":1})"),
       "invalid claims: missing field `role`"},
      {signed_with(
           "secret",
           R"({"sub":"0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01","room":"1","role":"pc","role":"tv","exp":1800000050,"iat":1})"),
       "invalid claims: duplicate field `role`"},
      {signed_with("secret", R"({"sub":"x","room":"1","role":"pc","exp":1800000050,"iat":1})"),
       "invalid claims: "},
      {signed_with("secret",
                   R"({"sub":"0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01","room":"1","role":"pc","iat":1})"),
       "missing required claim: exp"},
      {"no dots", "malformed token"},
      {"a.b.c.d", "malformed token"},
      {"a*.b.c", "malformed token"},
  };
  for (const auto& c : cases) {
    auto verified = issuer.verify(c.token);
    if (c.reason.empty()) {
      EXPECT_TRUE(verified) << c.token << ": " << verified.error().to_string();
    } else {
      ASSERT_FALSE(verified) << c.token;
      EXPECT_EQ(verified.error().to_string().rfind("invalid session token: " + c.reason, 0), 0u)
          << verified.error().to_string();
    }
  }
}

TEST(TokenIssuer, EphemeralSecretsDiffer) {
  auto first = TokenIssuer::ephemeral(60);
  auto second = TokenIssuer::ephemeral(60);
  TokenIssuer configured(bytes(""), 60);
  auto token = first.issue(Uuid::new_v4(), "1", Role::pc);
  ASSERT_TRUE(token);
  EXPECT_TRUE(first.verify(token->token));
  EXPECT_FALSE(second.verify(token->token));
  EXPECT_FALSE(configured.verify(token->token));
}

TEST(Base64url, RoundTripsEveryTailLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 8; ++n) {
    auto text = base64url_encode(data);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(text), data);
    data.push_back(static_cast<std::uint8_t>(0xF0 + n));
  }
  EXPECT_FALSE(base64url_decode("A"));
  EXPECT_FALSE(base64url_decode("AA=="));
}

}  // namespace
}  // namespace lumora::signaling
