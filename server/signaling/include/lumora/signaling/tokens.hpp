#pragma once
// Session tokens: HS256 JSON Web Tokens that prove a peer was admitted to a room. A peer presents
// its token in "register" to come back under the same id, and to the es-stream relay to prove its
// room and role. Clients treat the token as an opaque string.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/clock.hpp"
#include "lumora/core/expected.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/protocol/enums.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::signaling {

// The payload, written in exactly this order.
struct Claims {
  Uuid sub;
  std::string room;
  protocol::Role role{};
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  friend bool operator==(const Claims&, const Claims&) = default;
};

constexpr auto describe(json::Tag<Claims>) {
  using R = Claims;
  return json::record<R>("Claims", json::field("sub", &R::sub), json::field("room", &R::room),
                         json::field("role", &R::role), json::field("exp", &R::exp),
                         json::field("iat", &R::iat))
      .skip_unknown_keys();
}

struct TokenError {
  std::string reason;
  // "invalid session token: {reason}".
  std::string to_string() const { return "invalid session token: " + reason; }
};

struct IssuedToken {
  std::string token;
  std::uint64_t expires_at_ms = 0;  // exp × 1000
};

class TokenIssuer {
 public:
  // A token whose `exp` lies at most this many seconds in the past still verifies.
  static constexpr std::uint64_t kLeewaySecs = 5;

  // The secret is used as it is; `clock` supplies the Unix time (tests move it).
  TokenIssuer(std::span<const std::uint8_t> secret, std::uint64_t ttl_secs,
              const Clock& clock = SystemClock::instance());
  // 32 fresh random bytes as the secret, kept nowhere else.
  static TokenIssuer ephemeral(std::uint64_t ttl_secs, const Clock& clock = SystemClock::instance());

  TokenIssuer(TokenIssuer&&) noexcept;
  TokenIssuer& operator=(TokenIssuer&&) noexcept;
  TokenIssuer(const TokenIssuer&) = delete;
  TokenIssuer& operator=(const TokenIssuer&) = delete;
  ~TokenIssuer();

  lumora::expected<IssuedToken, TokenError> issue(const Uuid& peer_id, const std::string& room,
                                                  protocol::Role role) const;
  lumora::expected<Claims, TokenError> verify(std::string_view token) const;

  std::uint64_t ttl_secs() const { return ttl_secs_; }

 private:
  std::vector<std::uint8_t> key_;
  std::uint64_t ttl_secs_;
  const Clock* clock_;
};

// A compact HS256 JSON Web Token over `claims_json` (written as it is), with the header
// {"alg":"HS256","typ":"JWT"}.
std::string sign_hs256(std::span<const std::uint8_t> key, std::string_view claims_json);

// Base64url without padding, as JSON Web Tokens use it.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Nothing when the text holds a character outside the alphabet, padding or a dangling sextet.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace lumora::signaling

template <>
struct fmt::formatter<lumora::signaling::TokenError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumora::signaling::TokenError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
