#pragma once
// The one WebSocket client of the program: the desktop's connection to a signaling server and the
// TV's SSAP and pointer sockets. Plain or over TLS with a trust policy the caller builds (a pinned
// fingerprint, public certificate authorities, trust on first use); every wait on the peer has a
// bound:
//   - the name lookup, TCP, TLS and the upgrade together: `Limits::connect` (a lookup that hangs
//     is left behind);
//   - each message's write: `Limits::send` (a peer that stops reading cannot hold the writer);
//   - silence from the peer: a ping after half of `Limits::idle`, the end after all of it, and TCP
//     keep-alive underneath;
//   - the close: the caller's reply limit.
//
// One reader per connection hands every text message to a bounded `Inbox`; when the inbox is full
// the reader stops reading until the consumer takes something, so TCP pushes back on the peer and
// memory stays bounded. The idle watch rests meanwhile: the silence is then ours, not the peer's.
// Writes and the close run on the connection's strand beside the pending read.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumora/core/channel.hpp"
#include "lumora/core/expected.hpp"

typedef struct ssl_st SSL;

namespace lumora::ws_client {

struct Target {
  std::string host;  // name or address literal, IPv6 without brackets
  std::string port;
  std::string host_header;  // the Host header of the upgrade
  std::string path = "/";
};

// How a "wss://" server is judged; made by the caller.
struct TlsPolicy {
  std::shared_ptr<boost::asio::ssl::context> context;
  // The certificate must name the host (certificates of public authorities).
  bool check_host_name = false;
  // The text for a handshake that the policy's own verifier refused; nothing keeps the handshake
  // error's text.
  std::function<std::optional<std::string>(const SSL*)> refusal;
};

struct Limits {
  std::chrono::nanoseconds connect = std::chrono::seconds(10);
  std::chrono::nanoseconds send = std::chrono::seconds(10);
  std::chrono::nanoseconds idle = std::chrono::seconds(30);
  // What the inbox holds before the reader waits; one message always fits into an empty inbox.
  std::size_t inbox_messages = 64;
  std::size_t inbox_bytes = std::size_t{1} << 20;
  // The longest message read.
  std::size_t max_message = std::size_t{4} << 20;
};

// What the reader got: a text message, or (its last item) how the stream ended.
struct Received {
  std::string text;
  std::optional<boost::system::error_code> end;
};

// The reader's queue; its consumer may be on any thread.
class Inbox {
 public:
  Inbox(std::size_t max_messages, std::size_t max_bytes)
      : max_messages_(max_messages), max_bytes_(max_bytes) {}

  std::optional<Received> try_recv();
  // Waits at most `timeout`; nothing when it runs out or the inbox is drained.
  std::optional<Received> recv_for(std::chrono::nanoseconds timeout);
  // Woken after every item and at the end, at once when something is waiting already.
  void set_waker(std::shared_ptr<Waker> waker);
  // The end was taken (or the reader is gone) and nothing is left.
  bool drained() const;
  // The reader has reported the end (the report may still wait behind texts).
  bool finished() const;
  std::size_t size() const;

  // The reader's side.
  bool has_room() const;
  void set_room_waker(std::shared_ptr<Waker> waker);
  void push(Received item);
  void finish(boost::system::error_code end);

 private:
  std::optional<Received> pop_locked(std::unique_lock<std::mutex>& lock);

  const std::size_t max_messages_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Received> queue_;
  std::size_t bytes_ = 0;
  bool finished_ = false;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<Waker> room_waker_;
};

struct ConnectError {
  // `boost::beast::error::timeout` when the connect limit passed.
  boost::system::error_code code;
  // The policy's refusal, or a failure of our own before the handshake.
  std::optional<std::string> text;
};

struct SendOutcome {
  // None: written. `boost::beast::error::timeout` when the send limit passed.
  boost::system::error_code error;
  // The reader had seen the stream end before or while the text was on its way; `error` is then
  // that end.
  bool ended = false;
  explicit operator bool() const { return !error; }
};

class Connection {
 public:
  virtual ~Connection() = default;

  static boost::asio::awaitable<lumora::expected<std::shared_ptr<Connection>, ConnectError>> connect(
      Target target, std::optional<TlsPolicy> tls, Limits limits);

  // Starts the reader; call once. Without `keep_text` messages are read and dropped (only the end
  // is reported).
  virtual std::shared_ptr<Inbox> start_reader(bool keep_text = true) = 0;

  // One text message, written whole. One write at a time.
  virtual boost::asio::awaitable<SendOutcome> send_text(std::string text) = 0;

  // A close frame (with `code`, or none), at most `reply_limit` for the peer's answer; then the
  // socket is closed. Never fails.
  virtual boost::asio::awaitable<void> close(std::optional<std::uint16_t> code,
                                             std::chrono::nanoseconds reply_limit) = 0;

  // Closes the socket at once, without a close handshake (the owner is gone). Any thread.
  virtual void abort() = 0;
};

}  // namespace lumora::ws_client
