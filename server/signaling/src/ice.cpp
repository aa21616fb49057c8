// ICE answers: STUN URLs as configured, TURN credentials made per client, and LiveKit access
// tokens for rooms that go through the SFU.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "bytes.hpp"
#include "lumora/core/clock.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/signaling/config.hpp"
#include "lumora/signaling/tokens.hpp"

namespace lumora::signaling {
namespace {

// The members are filled by position in issue_at, so their order matters: four neighbouring flags
// could be swapped without a word from the compiler.
struct VideoGrant {
  std::string room;
  bool room_join = true;
  bool can_publish = false;
  bool can_subscribe = false;
  bool can_publish_data = false;
};

// Both times are in seconds since the epoch, while the expiry handed to clients is in
// milliseconds. This struct too is filled by position.
struct AccessTokenClaims {
  std::string iss;
  std::string sub;
  std::uint64_t exp = 0;
  std::uint64_t nbf = 0;
  std::optional<std::string> name;
  VideoGrant video;
};

// Maps the members to the camel-case names the token has to carry, such as roomJoin for room_join.
constexpr auto describe(json::Tag<VideoGrant>) {
  using R = VideoGrant;
  return json::record<R>("VideoGrant", json::field("room", &R::room), json::field("roomJoin", &R::room_join),
                         json::field("canPublish", &R::can_publish),
                         json::field("canSubscribe", &R::can_subscribe),
                         json::field("canPublishData", &R::can_publish_data));
}

constexpr auto describe(json::Tag<AccessTokenClaims>) {
  using R = AccessTokenClaims;
  return json::record<R>("AccessTokenClaims", json::field("iss", &R::iss), json::field("sub", &R::sub),
                         json::field("exp", &R::exp), json::field("nbf", &R::nbf),
                         json::field("name", &R::name), json::field("video", &R::video));
}

// Seconds by which a token's validity starts before its issue, so that a verifier whose clock is a
// little behind does not refuse it as not yet valid.
constexpr std::uint64_t kNotBeforeSlack = 10;

std::uint64_t now_secs() { return unix_millis() / 1000; }

using detail::bytes_of;

}  // namespace

std::string SfuError::to_string() const { return "не удалось выпустить токен LiveKit: " + reason; }

// The username carries its own expiry, and the credential is the Base64 of an HMAC-SHA1 over that
// username, so a TURN server that knows the secret can check both without a lookup. At time 1000
// with a lifetime of 600, user "a:b" gets the username "1600:a_b" and an expiry of 1,600,000 ms.
TurnCredentials credentials_at(std::string_view secret, std::uint64_t ttl_secs, std::string_view user,
                               std::uint64_t now) {
  std::uint64_t expiry = now + ttl_secs;
  std::string username = std::to_string(expiry) + ":";
  // A colon separates the expiry from the user, so those within the user are replaced.
  for (char c : user) username.push_back(c == ':' ? '_' : c);
  std::array<std::uint8_t, 20> mac{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha1(), secret.empty() ? &kEmpty : bytes_of(secret).data(), static_cast<int>(secret.size()),
       bytes_of(username).data(), username.size(), mac.data(), &len);
  // Base64 turns each started group of three bytes into four characters: 20 bytes make 7 groups
  // and 28 characters. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
  // terminator.
  std::string credential(4 * ((mac.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(credential.data()), mac.data(),
                  static_cast<int>(mac.size()));
  return TurnCredentials{std::move(username), std::move(credential), expiry * 1000};
}

protocol::IceServersPayload IceConfig::payload(std::string_view user,
                                               std::optional<protocol::SfuInfo> sfu_info) const {
  protocol::IceServersPayload payload;
  // The list is created even when nothing is configured, so the payload then holds an empty list
  // and not an absent one.
  auto& servers = payload.servers.emplace();
  if (!stun_urls.empty()) servers.push_back(protocol::IceServer{stun_urls, std::nullopt, std::nullopt});
  if (turn) {
    auto credentials =
        credentials_at(turn->secret, static_cast<std::uint64_t>(turn->ttl.count()), user, now_secs());
    servers.push_back(
        protocol::IceServer{turn->urls, std::move(credentials.username), std::move(credentials.credential)});
    // Still valid after the moves above, which took only the two strings.
    payload.expires_at = credentials.expires_at_ms;
  }
  payload.policy = policy;
  payload.sfu = std::move(sfu_info);
  payload.es_relay = es_relay;
  return payload;
}

lumora::expected<protocol::SfuInfo, SfuError> SfuConfig::issue(std::string_view room,
                                                               std::string_view identity,
                                                               protocol::Role role) const {
  return issue_at(room, identity, role, now_secs());
}

// Takes the time as an argument, so the same input gives the same claims. The pc role may publish
// and not subscribe; any other role gets the reverse.
lumora::expected<protocol::SfuInfo, SfuError> SfuConfig::issue_at(std::string_view room,
                                                                  std::string_view identity,
                                                                  protocol::Role role,
                                                                  std::uint64_t now) const {
  std::string room_name = "lm-" + std::string(room);
  bool pc = role == protocol::Role::pc;
  AccessTokenClaims claims{api_key,
                           std::string(identity),
                           now + ttl_secs,
                           now > kNotBeforeSlack ? now - kNotBeforeSlack : 0,
                           std::string(identity),
                           VideoGrant{room_name, true, pc, !pc, false}};
  std::string token = sign_hs256(bytes_of(api_secret), json::to_json(claims));
  return protocol::SfuInfo{url, std::move(room_name), std::move(token), claims.exp * 1000};
}

}  // namespace lumora::signaling
