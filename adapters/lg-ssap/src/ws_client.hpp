#pragma once
// The WebSocket connection under the SSAP connection and the pointer socket. Each connection has
// one reader, started when the handshake is done, that hands every message to a bounded inbox and
// ends at the first close or error; nothing ever cancels a read to wait for something else.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/core/channel.hpp"
#include "lumora/core/expected.hpp"
#include "lumora/tv/tls.hpp"
#include "lumora/ws_client/client.hpp"

namespace lumora::lg_ssap::detail {

// What the reader hands over: a text message, or how the stream ended (its last item).
struct WsFrame {
  enum class Kind { text, closed, failed };
  Kind kind = Kind::text;
  // The message, or the text of the error that ended the stream.
  std::string text;
};

struct WsTarget {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool secure = false;
  std::string path = "/";
};

// "ws://host:port/path" or "wss://..."; the port defaults to 80 and 443, the path to "/".
lumora::expected<WsTarget, std::string> parse_ws_url(const std::string& url);

// The TV's sockets over the program's WebSocket client (lumora/ws_client/client.hpp), with the
// TV's trust policy and this adapter's error texts.
class WsConnection {
 public:
  // Resolves, connects, runs the TLS handshake when `tls` is given and the WebSocket handshake,
  // all within `limit`; then starts the reader, which hands over text messages only when
  // `keep_text`. Each later send may take `send_limit`. An error is the failure's text: for a
  // certificate that the verifier refused, the verifier's own text.
  static boost::asio::awaitable<lumora::expected<std::shared_ptr<WsConnection>, std::string>> connect(
      WsTarget target, std::optional<tv::tls::TofuClientConfig> tls, std::chrono::nanoseconds limit,
      std::chrono::nanoseconds send_limit, bool keep_text = true);

  WsConnection(std::shared_ptr<ws_client::Connection> connection, std::shared_ptr<ws_client::Inbox> inbox)
      : connection_(std::move(connection)), inbox_(std::move(inbox)) {}

  // The next item the reader got, in order; the last one tells how the stream ended.
  std::optional<WsFrame> try_recv();
  void set_waker(std::shared_ptr<Waker> waker) { inbox_->set_waker(std::move(waker)); }
  // The reader has seen the stream end (its report may still wait behind texts).
  bool ended() const;

  // One text message, written whole. A failure is told as the reader's last item: when the reader
  // has already seen the stream end (the peer's close or the end of its bytes), that end, which is
  // what happened; otherwise the write's own error (its time-out included) as `failed`.
  boost::asio::awaitable<lumora::expected<void, WsFrame>> send_text(std::string text);

  // Sends a close frame without status code and waits at most `reply_limit` for the peer's answer;
  // then the socket is closed. Never fails.
  boost::asio::awaitable<void> close(std::chrono::nanoseconds reply_limit);

  // Closes the socket at once, without a close handshake (the owner is gone). Any thread.
  void abort() { connection_->abort(); }

 private:
  std::shared_ptr<ws_client::Connection> connection_;
  std::shared_ptr<ws_client::Inbox> inbox_;
};

}  // namespace lumora::lg_ssap::detail
