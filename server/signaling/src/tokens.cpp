/*
 * Issues and checks signed JSON Web Tokens that tie a peer to a room and a role.
 * TokenIssuer::issue writes the claims as JSON and sign_hs256 joins header, claims and an
 * HMAC-SHA256 of both into three base64url parts. TokenIssuer::verify goes the other way and does
 * not look at the claims until the signature matches. Times inside a token are in seconds, while
 * the clock and IssuedToken use milliseconds.
 */
#include "lumora/signaling/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "bytes.hpp"
#include "lumora/core/random.hpp"
#include "lumora/protocol/json.hpp"

namespace lumora::signaling {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Claims read straight from the token: each at most once, unknown ones skipped.
constexpr json::Mode kClaimsMode{.deny_unknown_fields = false, .refuse_duplicate_fields = true};

using detail::bytes_of;

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int len = 0;
  // An empty key is allowed; HMAC wants a non-null pointer for it all the same.
  static const std::uint8_t kEmpty = 0;
  // The one-shot HMAC writes exactly 32 bytes for SHA-256, the size of `mac`, so `len` is not
  // looked at.
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), bytes_of(data).data(),
       data.size(), mac.data(), &len);
  return mac;
}

TokenError error(std::string reason) { return TokenError{std::move(reason)}; }

}  // namespace

std::string sign_hs256(std::span<const std::uint8_t> key, std::string_view claims_json) {
  std::string token = base64url_encode(bytes_of(kHeader));
  token += '.';
  token += base64url_encode(bytes_of(claims_json));
  // The MAC covers the encoded text "header.claims" without the second dot, the same range that
  // verify passes in.
  auto mac = hmac_sha256(key, token);
  token += '.';
  token += base64url_encode(mac);
  return token;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes remain and no '=' padding is added. The single byte 77 gives the indexes 19
    // and 16, so "TQ".
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // `acc` collects 6 bits per character and gives off a byte once 8 are there. For "TWE" (19,
    // 22, 4): 12 bits hold 1238, giving 77 with 6 left in 4 bits; then 388 in 10 bits gives 97, so
    // "Ma". Padding characters are not in the alphabet and are refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// The secret is copied, but just the address of the clock is kept, so the clock must outlive the
// issuer.
TokenIssuer::TokenIssuer(std::span<const std::uint8_t> secret, std::uint64_t ttl_secs, const Clock& clock)
    : key_(secret.begin(), secret.end()), ttl_secs_(ttl_secs), clock_(&clock) {}

TokenIssuer TokenIssuer::ephemeral(std::uint64_t ttl_secs, const Clock& clock) {
  std::array<std::uint8_t, 32> secret{};
  secure_random(secret);
  TokenIssuer issuer(secret, ttl_secs, clock);
  // The issuer has its own copy by now; this wipes the one on the stack.
  OPENSSL_cleanse(secret.data(), secret.size());
  return issuer;
}

TokenIssuer::TokenIssuer(TokenIssuer&&) noexcept = default;
TokenIssuer& TokenIssuer::operator=(TokenIssuer&&) noexcept = default;
TokenIssuer::~TokenIssuer() {
  // A moved-from issuer has an empty key and nothing to wipe.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

lumora::expected<IssuedToken, TokenError> TokenIssuer::issue(const Uuid& peer_id, const std::string& room,
                                                             protocol::Role role) const {
  // Cuts to whole seconds: 1700000000999 ms counts as 1700000000. The expiry returned below is
  // therefore a multiple of 1000.
  std::uint64_t now = clock_->unix_millis() / 1000;
  Claims claims{peer_id, room, role, now + ttl_secs_, now};
  return IssuedToken{sign_hs256(key_, json::to_json(claims)), claims.exp * 1000};
}

lumora::expected<Claims, TokenError> TokenIssuer::verify(std::string_view token) const {
  // Exactly two dots are accepted: "a.b" and "a.b.c.d" both fail.
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return unexpected(error("malformed token: expected three dot-separated parts"));
  auto header_bytes = base64url_decode(token.substr(0, first));
  auto payload_bytes = base64url_decode(token.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!header_bytes || !payload_bytes || !signature)
    return unexpected(error("malformed token: invalid base64"));

  auto header = json::parse(
      std::string_view(reinterpret_cast<const char*>(header_bytes->data()), header_bytes->size()));
  if (!header) return unexpected(error("invalid header: " + header.error().to_string()));
  const auto* fields = header->as_object();
  const json::Value* alg = fields ? fields->find("alg") : nullptr;
  if (!alg || !alg->as_string()) return unexpected(error("invalid header: missing field `alg`"));
  // The token does not get to choose its algorithm: "none" or another name ends here, before a MAC
  // is computed.
  if (*alg->as_string() != "HS256") return unexpected(error("invalid algorithm"));

  auto mac = hmac_sha256(key_, token.substr(0, second));
  // The size check must come first, since CRYPTO_memcmp reads 32 bytes from both sides. Its
  // running time does not depend on where the bytes differ.
  if (signature->size() != mac.size() || CRYPTO_memcmp(signature->data(), mac.data(), mac.size()) != 0)
    return unexpected(error("invalid signature"));

  std::string_view payload(reinterpret_cast<const char*>(payload_bytes->data()), payload_bytes->size());
  auto tree = json::parse(payload);
  if (!tree) return unexpected(error("invalid claims: " + tree.error().to_string()));
  // Looked up ahead of the full decoding to give a missing `exp` its own message.
  const auto* claims_object = tree->as_object();
  const json::Value* exp = claims_object ? claims_object->find("exp") : nullptr;
  if (!exp) return unexpected(error("missing required claim: exp"));
  auto claims = json::decode_text<Claims>(payload, kClaimsMode);
  if (!claims) return unexpected(error("invalid claims: " + claims.error().to_string()));
  std::uint64_t now = clock_->unix_millis() / 1000;
  // The first test keeps the unsigned subtraction from wrapping when the clock is near zero. A
  // token with exp 1000 still passes at 1000 + kLeewaySecs and fails one second later.
  if (now > kLeewaySecs && claims->exp < now - kLeewaySecs) return unexpected(error("expired signature"));
  return std::move(*claims);
}

}  // namespace lumora::signaling
