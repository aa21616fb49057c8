#pragma once
// The complete configuration of one signaling server, passed by value to `Server::start`.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumora::signaling {

// TURN servers handed out with per-client credentials derived from `secret`.
struct TurnConfig {
  std::vector<std::string> urls;
  std::string secret;
  std::chrono::seconds ttl{0};
};

// The SFU offered to rooms that need one; `api_secret` signs its access tokens.
struct SfuConfig {
  std::string url;
  std::string api_key;
  std::string api_secret;
  std::uint64_t ttl_secs = 0;
};

// What peers are told about ICE servers and the SFU.
struct IceConfig {
  std::vector<std::string> stun_urls;
  std::optional<TurnConfig> turn;
  std::optional<SfuConfig> sfu;
  bool force_sfu = false;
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
  std::size_t room_code_len = 6;
  std::size_t max_peers_per_room = 8;
  std::uint32_t max_pair_failures = 5;
};

}  // namespace lumora::signaling
