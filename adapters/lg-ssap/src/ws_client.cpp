#include "ws_client.hpp"

#include <fmt/format.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <charconv>

namespace lumora::lg_ssap::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Host header and SNI: the authority as the URL wrote it.
std::string authority(const WsTarget& t) {
  if (t.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", t.host, t.port);
  return fmt::format("{}:{}", t.host, t.port);
}

// How a read that ended tells the end of the stream (the peer's close frame or the end of the
// bytes) from a failure.
WsFrame::Kind end_kind(const error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return WsFrame::Kind::closed;
  return WsFrame::Kind::failed;
}

}  // namespace

lumora::expected<WsTarget, std::string> parse_ws_url(const std::string& url) {
  WsTarget t;
  std::string_view rest(url);
  if (rest.starts_with("wss://")) {
    t.secure = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    return lumora::unexpected(fmt::format("not a WebSocket URL: {}", url));
  }
  t.port = t.secure ? 443 : 80;
  auto path_at = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, path_at);
  if (path_at != std::string_view::npos) {
    std::string_view path = rest.substr(path_at);
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    t.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  }
  std::string_view port_text;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos)
      return lumora::unexpected(fmt::format("invalid host in URL: {}", url));
    t.host = std::string(auth.substr(1, close - 1));
    auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return lumora::unexpected(fmt::format("invalid host in URL: {}", url));
      port_text = after.substr(1);
    }
  } else {
    auto colon = auth.rfind(':');
    t.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
  }
  if (t.host.empty() || t.host.find_first_of("@ ") != std::string::npos)
    return lumora::unexpected(fmt::format("invalid host in URL: {}", url));
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return lumora::unexpected(fmt::format("invalid port in URL: {}", url));
    t.port = static_cast<std::uint16_t>(value);
  }
  return t;
}

asio::awaitable<lumora::expected<std::shared_ptr<WsConnection>, std::string>> WsConnection::connect(
    WsTarget target, std::optional<tv::tls::TofuClientConfig> tls, std::chrono::nanoseconds limit,
    std::chrono::nanoseconds send_limit, bool keep_text) {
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
  if (sent.ended) co_return lumora::unexpected(WsFrame{end_kind(sent.error), sent.error.message()});
  co_return lumora::unexpected(WsFrame{WsFrame::Kind::failed, sent.error.message()});
}

asio::awaitable<void> WsConnection::close(std::chrono::nanoseconds reply_limit) {
  co_await connection_->close(std::nullopt, reply_limit);
}

}  // namespace lumora::lg_ssap::detail
