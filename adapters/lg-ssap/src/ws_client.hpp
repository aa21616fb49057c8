#pragma once
// The WebSocket client under the SSAP connection and the pointer socket. Each connection has one
// reader, started when the handshake is done, that hands every message to a channel and ends at
// the first close or error; nothing ever cancels a read to wait for something else. Writes and
// the close go through the connection's strand, beside the pending read.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/core/channel.hpp"
#include "lumora/core/expected.hpp"
#include "lumora/tv/tls.hpp"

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

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Resolves, connects, runs the TLS handshake when `tls` is given and the WebSocket handshake,
  // all within `limit`; then starts the reader, which hands over text messages only when
  // `keep_text`. An error is the failure's text: for a certificate that the verifier refused, the
  // verifier's own text.
  static boost::asio::awaitable<lumora::expected<std::shared_ptr<WsConnection>, std::string>> connect(
      WsTarget target, std::optional<tv::tls::TofuClientConfig> tls, std::chrono::nanoseconds limit,
      bool keep_text = true);

  // Every item the reader got, in order; closed after the last one.
  virtual Channel<WsFrame>& frames() = 0;

  // One text message, written whole. A failure is told as the reader's last item: when the reader
  // has already seen the stream end (the peer's close or the end of its bytes), that end, which is
  // what happened; otherwise the write's own error as `failed`.
  virtual boost::asio::awaitable<lumora::expected<void, WsFrame>> send_text(std::string text) = 0;

  // Sends a close frame without status code and waits at most `reply_limit` for the peer's answer;
  // then the socket is closed. Never fails.
  virtual boost::asio::awaitable<void> close(std::chrono::nanoseconds reply_limit) = 0;

  // Closes the socket at once, without a close handshake (the owner is gone). Any thread.
  virtual void abort() = 0;
};

}  // namespace lumora::lg_ssap::detail
