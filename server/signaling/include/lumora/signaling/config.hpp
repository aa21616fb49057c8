#pragma once
// The complete configuration of one signaling server, passed by value to `Server::start`.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumora/core/expected.hpp"
#include "lumora/protocol/payloads.hpp"

namespace lumora::signaling {

// TURN servers handed out with per-client credentials derived from `secret`.
struct TurnConfig {
  std::vector<std::string> urls;
  std::string secret;
  std::chrono::seconds ttl{0};
};

// "не удалось выпустить токен LiveKit: {reason}".
struct SfuError {
  std::string reason;
  std::string to_string() const;
};

// The SFU offered to rooms that need one; `api_secret` signs its access tokens.
struct SfuConfig {
  std::string url;
  std::string api_key;
  std::string api_secret;
  std::uint64_t ttl_secs = 0;

  // A LiveKit access token for `identity` in the room "lm-{room}": a "pc" may publish, a "tv" may
  // subscribe.
  lumora::expected<protocol::SfuInfo, SfuError> issue(std::string_view room, std::string_view identity,
                                                      protocol::Role role) const;
  lumora::expected<protocol::SfuInfo, SfuError> issue_at(std::string_view room, std::string_view identity,
                                                         protocol::Role role, std::uint64_t now_secs) const;
};

// What peers are told about ICE servers and the SFU.
struct IceConfig {
  std::vector<std::string> stun_urls;
  std::optional<TurnConfig> turn;
  std::optional<SfuConfig> sfu;
  // An es-stream relay advertised to peers.
  std::optional<protocol::EsRelayInfo> es_relay;
  protocol::IceTransportPolicy policy = protocol::IceTransportPolicy::all;
  bool force_sfu = false;

  // True when nothing at all is configured: the server then has no ICE answer to give.
  bool empty() const { return stun_urls.empty() && !turn && !sfu && !es_relay; }
  // The answer to "ice-servers" for the TURN user `user`, with `sfu` when the caller chose it.
  protocol::IceServersPayload payload(std::string_view user, std::optional<protocol::SfuInfo> sfu) const;
};

// TURN REST credentials: the user name "{expiry secs}:{user with ':' as '_'}" and the Base64 of
// its HMAC-SHA1 under the shared secret.
struct TurnCredentials {
  std::string username;
  std::string credential;
  std::uint64_t expires_at_ms = 0;
};
TurnCredentials credentials_at(std::string_view secret, std::uint64_t ttl_secs, std::string_view user,
                               std::uint64_t now_secs);

// The built-in es-stream TCP relay.
struct RelayConfig {
  boost::asio::ip::tcp::endpoint bind{boost::asio::ip::address_v4::loopback(), 0};
  // For the whole hello line.
  std::chrono::milliseconds handshake_timeout{5'000};
  // How long the first connection of a room waits for its partner.
  std::chrono::milliseconds pair_timeout{30'000};
  // Longest silence in both directions together before a running pair is cut.
  std::chrono::milliseconds idle_timeout{15'000};
};

// TLS for the listener: a certificate made at start for `hosts` (empty means "localhost"), or a
// certificate and private key read from PEM files.
struct SelfSigned {
  std::vector<std::string> hosts;
};
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};
using TlsConfig = std::variant<SelfSigned, TlsFiles>;

struct Config {
  // Port 0 lets the system choose.
  boost::asio::ip::tcp::endpoint bind{boost::asio::ip::address_v4::loopback(), 0};
  // Absent means plain HTTP and WebSocket.
  std::optional<TlsConfig> tls;
  // Signs session tokens; absent means 32 fresh random bytes at every start.
  std::optional<std::vector<std::uint8_t>> jwt_secret;
  std::chrono::seconds token_ttl{2'592'000};
  // Served for every path that no route matches.
  std::optional<std::filesystem::path> static_dir;
  IceConfig ice;
  // Absent: no relay listener.
  std::optional<RelayConfig> relay;
  // 4 to 18 digits; the start refuses other lengths.
  std::size_t room_code_len = 6;
  std::size_t max_peers_per_room = 8;
  std::uint32_t max_pair_failures = 5;
};

}  // namespace lumora::signaling
