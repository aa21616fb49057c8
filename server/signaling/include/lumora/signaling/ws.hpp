#pragma once
// The seam between the HTTP layer and the signaling protocol: GET "/ws" upgrades the connection
// and hands it, as a `WsConnection`, to `handle_socket`, which owns it until the peer is done.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "lumora/core/error.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/signaling/outbox.hpp"

namespace lumora::signaling {

struct Shared;

struct WsFrame {
  // `closed`: a close frame or the end of the stream. Pings and pongs never show up here.
  enum class Kind { text, binary, closed };
  Kind kind = Kind::closed;
  std::string data;
};

// What a connection's writer takes from its queue at a time, and what may wait for the socket
// beyond that queue's bound when a peer stops reading.
inline constexpr std::size_t kWriteBatch = 256 << 10;

// One upgraded WebSocket. At most one read and one write may be in progress at a time, and every
// operation must be started from `executor()`: a reader and a writer task spawned on it may run
// side by side.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual const boost::asio::ip::tcp::endpoint& remote() const = 0;
  // The next data frame; an error (protocol violation, size limit, reset) carries its reason.
  virtual boost::asio::awaitable<Result<WsFrame>> read() = 0;
  // Queues the texts, each as one text message, to be sent in this order with as few writes to
  // the socket as they fit in; completes once at most `kWriteBatch` bytes wait for the socket.
  virtual boost::asio::awaitable<Result<void>> write_texts(std::span<const Text> texts) = 0;
  // Sends a close frame and completes the closing handshake; errors are ignored.
  virtual boost::asio::awaitable<void> close() = 0;
  // Closes the socket underneath at once: every pending operation fails. Only from `executor()`.
  virtual void abort() = 0;
  // Waits `duration` without reading; false as soon as the peer has closed or reset its end or the
  // socket was closed (seen within a second). Not while a read is in progress.
  virtual boost::asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration) = 0;
};

// Serves one signaling connection until it is over. The server closes the socket underneath
// (every pending operation then fails) when it shuts down.
boost::asio::awaitable<void> handle_socket(std::unique_ptr<WsConnection> ws, std::shared_ptr<Shared> shared,
                                           Uuid conn_id);

}  // namespace lumora::signaling
