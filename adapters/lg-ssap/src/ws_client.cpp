/*
 * Puts the shared ws_client connection behind the adapter's own types: a URL becomes a WsTarget,
 * connecting yields a connection paired with its reader's inbox, and errors come back as text or
 * as a final WsFrame. Received items are polled from the inbox, while sends and the close go to
 * the connection itself. Both directions sort the stream's end by the same rule, so a peer's close
 * looks alike whether a read or a send reports it.
 */
#include "ws_client.hpp"

#include <fmt/format.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "lumora/core/url.hpp"

namespace lumora::lg_ssap::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Host header and SNI: the authority as the URL wrote it.
std::string authority(const WsTarget& t) {
  // A colon in the host means an IPv6 literal, stored without brackets; they go back on to keep
  // the port apart: "fe80::1" and 3000 give "[fe80::1]:3000".
  if (t.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", t.host, t.port);
  return fmt::format("{}:{}", t.host, t.port);
}

// How a read that ended tells the end of the stream (the peer's close frame or the end of the
// bytes) from a failure.
WsFrame::Kind end_kind(const error_code& ec) {
  // A TLS peer that drops the connection without its closing alert shows up as stream_truncated,
  // the counterpart of eof on a plain socket.
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return WsFrame::Kind::closed;
  return WsFrame::Kind::failed;
}

}  // namespace

lumora::expected<WsTarget, std::string> parse_ws_url(const std::string& url) {
  auto read = lumora::read_ws_url(url);
  if (!read) {
    if (read.error().fault == lumora::UrlFault::scheme)
      return lumora::unexpected(fmt::format("not a WebSocket URL: {}", url));
    return lumora::unexpected(fmt::format("{}: {}", read.error().text(), url));
  }
  return WsTarget{.host = std::move(read->host),
                  .port = read->port_or_scheme_default(),
                  .secure = read->tls,
                  .path = std::move(read->target)};
}

asio::awaitable<lumora::expected<std::shared_ptr<WsConnection>, std::string>> WsConnection::connect(
    WsTarget target, std::optional<tv::tls::TofuClientConfig> tls, std::chrono::nanoseconds limit,
    std::chrono::nanoseconds send_limit, bool keep_text) {
  // TLS follows `tls` alone: target.secure is not read here, so the caller has to keep the two in
  // step.
  std::optional<ws_client::TlsPolicy> policy;
  if (tls) {
    policy = ws_client::TlsPolicy{
        .context = tls->context,
        .refusal = [verifier = tls->verifier](const SSL*) { return verifier->refusal(); },
    };
  }
  ws_client::Target where{.host = target.host,
                          .port = std::to_string(target.port),
                          .host_header = authority(target),
                          .path = target.path};
  ws_client::Limits limits{.connect = limit, .send = send_limit};
  auto connection = co_await ws_client::Connection::connect(std::move(where), std::move(policy), limits);
  if (!connection) {
    auto& error = connection.error();
    // The error's own text wins when there is one; the code's generic message is the fallback.
    co_return lumora::unexpected(error.text ? *error.text : error.code.message());
  }
  auto inbox = (*connection)->start_reader(keep_text);
  co_return std::make_shared<WsConnection>(std::move(*connection), std::move(inbox));
}

std::optional<WsFrame> WsConnection::try_recv() {
  auto item = inbox_->try_recv();
  if (!item) return std::nullopt;
  if (!item->end) return WsFrame{WsFrame::Kind::text, std::move(item->text)};
  return WsFrame{end_kind(*item->end), item->end->message()};
}

bool WsConnection::ended() const { return inbox_->finished(); }

asio::awaitable<lumora::expected<void, WsFrame>> WsConnection::send_text(std::string text) {
  auto sent = co_await connection_->send_text(std::move(text));
  if (sent) co_return lumora::expected<void, WsFrame>();
  // `ended` means that the error tells of the stream's end, so it may count as closed; a plain
  // write error below is always `failed`.
  if (sent.ended) co_return lumora::unexpected(WsFrame{end_kind(sent.error), sent.error.message()});
  co_return lumora::unexpected(WsFrame{WsFrame::Kind::failed, sent.error.message()});
}

asio::awaitable<void> WsConnection::close(std::chrono::nanoseconds reply_limit) {
  co_await connection_->close(std::nullopt, reply_limit);
}

}  // namespace lumora::lg_ssap::detail
