// Reads arbitrary bytes as what a client sends the es-stream relay first: the hello line as the
// relay takes it off the socket, then the session token it carries, checked by an issuer with a
// fixed key and clock. The token's claims are also signed afresh with that key, so that the claims
// reader is reached whatever the signature. What reads writes back to the same hello, and a token
// issued for verified claims verifies as those claims.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "lumora/core/clock.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/signaling/relay.hpp"
#include "lumora/signaling/tokens.hpp"

namespace {

using namespace lumora;
using namespace lumora::signaling;

void check(bool ok) {
  if (!ok) std::abort();
}

// The seeds' tokens are signed with this key and stay valid at this clock's time.
constexpr std::string_view kKey = "lumora-fuzz-relay-key-0123456789";
const ManualClock kClock{1'700'000'000'000};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const TokenIssuer& issuer() {
  static const TokenIssuer tokens(bytes_of(kKey), 3600, kClock);
  return tokens;
}

void check_claims(const Claims& claims) {
  check(claims.exp >= kClock.unix_millis() / 1000 - TokenIssuer::kLeewaySecs);
  auto issued = issuer().issue(claims.sub, claims.room, claims.role);
  check(issued.has_value());
  auto again = issuer().verify(issued->token);
  check(again.has_value() && again->sub == claims.sub && again->room == claims.room &&
        again->role == claims.role);
}

void check_token(std::string_view token) {
  auto claims = issuer().verify(token);
  if (claims)
    check_claims(*claims);
  else
    check(!claims.error().to_string().empty());

  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return;
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return;
  const std::string_view claims_json(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto resigned = issuer().verify(sign_hs256(bytes_of(kKey), claims_json));
  if (resigned)
    check_claims(*resigned);
  else
    check(!resigned.error().to_string().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The line ends at the first line feed; without one the client closed before finishing it.
  const auto end = bytes.find('\n');
  if (end == std::string_view::npos) return 0;
  const std::string_view line = bytes.substr(0, end);
  if (line.size() > Relay::kMaxHello || !is_utf8(line)) return 0;

  auto hello = decode_hello(line);
  if (!hello) {
    check(!hello.error().to_string().empty());
    return 0;
  }
  auto again = decode_hello(json::to_json(*hello));
  check(again.has_value() && again->v == hello->v && again->role == hello->role &&
        again->token == hello->token);
  check_token(hello->token);
  return 0;
}
