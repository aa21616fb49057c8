#pragma once
// The in-process signaling server: one HTTP/WebSocket listener, plain or TLS, running as tasks on
// one thread of its own that every server in the process shares; the es-stream relay runs on the
// process's shared thread pool.
//
//   auto server = co_await Server::start(config);   // returns once the listener accepts
//   std::string url = server->ws_url("127.0.0.1");  // "wss://127.0.0.1:41234/ws"
//   co_await Server::shutdown(std::move(*server));  // graceful, 2 s grace for open connections

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/core/error.hpp"
#include "lumora/signaling/config.hpp"
#include "lumora/signaling/join_throttle.hpp"
#include "lumora/signaling/metrics.hpp"
#include "lumora/signaling/relay.hpp"
#include "lumora/signaling/rooms.hpp"
#include "lumora/signaling/tokens.hpp"

namespace lumora::signaling {

namespace detail {
class HttpServer;
}

// What every route handler and WebSocket connection holds; nothing in it changes after start
// except the rooms and the failed joins (each behind its own lock) and the counters.
struct Shared {
  Rooms rooms;
  std::shared_ptr<const TokenIssuer> tokens;
  IceConfig ice;
  std::shared_ptr<Metrics> metrics;
  std::uint32_t max_pair_failures = 0;
  JoinThrottle join_throttle;
};

// The TLS material of a running server.
struct Tls {
  std::shared_ptr<boost::asio::ssl::context> config;
  std::string fingerprint;  // of the leaf certificate, in the 95-character form
};

class Server {
 public:
  // Fails with the text of whatever failed: the OS (TLS files), the PEM reader, the certificate
  // generator, the TLS library, or "bind {address}: {reason}" when the listener cannot be bound;
  // a room code length outside 4..18 is refused before anything starts.
  static boost::asio::awaitable<Result<Server>> start(Config config);

  // Stops the relay's listener (waiting at most 3 s for it), closes the HTTP listener at once, lets open
  // connections (WebSockets included) finish within 2 s, closes what is left and waits for the serve task.
  // Never fails.
  static boost::asio::awaitable<void> shutdown(Server server);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  // A server dropped without `shutdown` stops at once, without the grace period.
  ~Server();

  // "{ws|wss}://{host}:{port}/ws" with the host inserted unchanged.
  std::string ws_url(std::string_view host) const;
  // The address the listener listens on (with the chosen port when the configured one was 0).
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }
  const std::optional<Tls>& tls() const { return tls_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }
  // Where the es-stream relay listens, when one was configured.
  std::optional<boost::asio::ip::tcp::endpoint> relay_addr() const;

 private:
  Server() = default;

  boost::asio::ip::tcp::endpoint addr_;
  std::shared_ptr<detail::HttpServer> http_;
  std::optional<Tls> tls_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Metrics> metrics_;
  std::optional<Relay> relay_;
};

// "127.0.0.1:8443", "[::1]:8443".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace lumora::signaling
