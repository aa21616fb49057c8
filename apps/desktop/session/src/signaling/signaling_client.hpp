#pragma once
// The desktop's WebSocket connection to a signaling server: plain "ws://", "wss://" pinned to a
// certificate fingerprint, or "wss://" checked against public certificate authorities (a set
// built into the program, not the system's store).
//
// A connection (lumora/ws_client/client.hpp) has exactly one reader, started once, that feeds
// every text message into a bounded queue and ends with one `SocketClosed` or `SocketFailed`; a
// read is never cancelled to wait for something else. Writes and the close are made by the owner,
// one at a time. Every wait on the server is bounded: the connect, each write, and its silence.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumora/core/channel.hpp"
#include "lumora/core/error.hpp"
#include "lumora/ws_client/client.hpp"

namespace lumora::session {

struct SocketText {
  std::string text;
};
// The server's close message, or the server closed after a close of ours.
struct SocketClosed {};
struct SocketFailed {
  std::string message;
};
using SocketItem = std::variant<SocketText, SocketClosed, SocketFailed>;

inline constexpr std::string_view kConnectionLost = "connection lost";

struct ConnectOptions {
  // For TCP, TLS and the WebSocket upgrade together, the name lookup included.
  std::chrono::milliseconds timeout{10'000};
  // PEM certificates trusted for "wss://" without a fingerprint instead of the built-in set.
  std::optional<std::string> roots_pem;
  // The longest write of one text: a server that stops reading cannot hold the session.
  std::chrono::milliseconds send_timeout{10'000};
  // Silence from the server after which the connection counts as failed; a ping goes out after
  // half of it.
  std::chrono::milliseconds idle_timeout{30'000};
  // Texts held for the session before the reader stops reading and TCP pushes back on the server.
  std::size_t queued_texts = 64;
};

// What the reader got, in order; the last item is a `SocketClosed` or `SocketFailed`. The reader
// waits while `ConnectOptions::queued_texts` texts are held.
class SocketItems {
 public:
  explicit SocketItems(std::shared_ptr<ws_client::Inbox> inbox) : inbox_(std::move(inbox)) {}
  std::optional<SocketItem> try_recv();
  std::optional<SocketItem> recv_for(std::chrono::milliseconds timeout);
  void set_waker(std::shared_ptr<Waker> waker) { inbox_->set_waker(std::move(waker)); }
  bool drained() const { return inbox_->drained(); }
  std::size_t size() const { return inbox_->size(); }

 private:
  std::shared_ptr<ws_client::Inbox> inbox_;
};

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;
  // Starts the reader; call once.
  virtual std::shared_ptr<SocketItems> start_reader() = 0;
  // One text message, flushed. Fails with `kConnectionLost` when the connection broke while the
  // text was on its way: the reader then reports how.
  virtual boost::asio::awaitable<Result<>> write_text(std::string text) = 0;
  // A WebSocket close, waiting at most `limit` for the server's answer; errors are dropped.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds limit) = 0;
};

// "wss://" with a fingerprint accepts exactly the certificate with that SHA-256 fingerprint; a
// fingerprint given with "ws://" is not used. Errors carry the failing step's own text
// ("Connection refused", "certificate fingerprint mismatch", "certificate verify failed", ...).
boost::asio::awaitable<Result<std::shared_ptr<SignalingSocket>>> connect(
    std::string_view url, std::optional<std::string> fingerprint, ConnectOptions options = {});

// The public certificate authorities built into the program (Debian's ca-certificates bundle at
// build time), as PEM.
std::string_view public_roots_pem();

}  // namespace lumora::session
