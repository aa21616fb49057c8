#pragma once
// The HTTP/1.1 listener under the signaling routes: accepts plain or TLS connections, serves
// requests with keep-alive, upgrades "/ws", and stops gracefully: the listener closes at once,
// idle connections right away, busy ones after a grace period.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "lumora/core/error.hpp"
#include "router.hpp"

namespace lumora::signaling::detail {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(std::shared_ptr<Router> router, std::shared_ptr<boost::asio::ssl::context> tls);

  // Binds with SO_REUSEADDR (a server started right after a stop gets its port back) and listens.
  // Fails with "bind {bind}: {reason}".
  Result<boost::asio::ip::tcp::endpoint> listen(const boost::asio::ip::tcp::endpoint& bind);
  // Spawns the serve task; call once, after `listen`.
  void spawn();
  void graceful_shutdown(std::chrono::milliseconds grace);
  // Until the serve task has ended; once.
  boost::asio::awaitable<void> wait();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Slot {
    std::uint64_t id = 0;
    boost::asio::any_io_executor strand;
    // Both touched only on `strand`.
    std::function<void()> close;
    bool idle = true;
  };

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Slot> slot);
  template <class Stream>
  boost::asio::awaitable<void> serve_http(std::shared_ptr<Stream> stream, std::shared_ptr<Slot> slot,
                                          boost::asio::ip::tcp::endpoint remote);
  // Closes every connection, or only those waiting for their next request.
  void close_slots(bool idle_only);
  void remove(std::uint64_t id);
  std::size_t open_connections();

  std::shared_ptr<Router> router_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  // The server's one thread (see io_thread.hpp): the listener's and every connection's strand.
  boost::asio::any_io_executor strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> grace_ms_{0};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots_;
  std::uint64_t next_id_ = 0;
  Channel drained_;  // a connection ended while stopping and none is left
  Channel done_;     // the serve task ended
};

}  // namespace lumora::signaling::detail
