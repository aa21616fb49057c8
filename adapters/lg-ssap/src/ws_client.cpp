#include "ws_client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <charconv>

namespace lumora::lg_ssap::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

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

template <class Next>
class Impl final : public WsConnection, public std::enable_shared_from_this<Impl<Next>> {
 public:
  template <class... Args>
  explicit Impl(Strand strand, std::optional<tv::tls::TofuClientConfig> tls, Args&&... args)
      : strand_(strand), tls_(std::move(tls)), ws_(strand, std::forward<Args>(args)...) {}

  Channel<WsFrame>& frames() override { return frames_; }
  void keep_text(bool keep) { keep_text_ = keep; }

  asio::awaitable<lumora::expected<void, std::string>> open(WsTarget target, std::chrono::nanoseconds limit) {
    // The watchdog ends whatever step is pending by closing the socket; `done` keeps a late tick
    // from touching a connection that made it.
    struct Watch {
      bool done = false;
      bool expired = false;
      std::optional<tcp::resolver> resolver;
    };
    auto watch = std::make_shared<Watch>();
    watch->resolver.emplace(strand_);
    asio::steady_timer watchdog(strand_);
    watchdog.expires_after(limit);
    watchdog.async_wait([self = this->shared_from_this(), watch](error_code ec) {
      if (ec || watch->done) return;
      watch->expired = true;
      watch->resolver->cancel();
      self->shutdown_socket();
    });
    auto failure = [&](const error_code& ec) -> std::string {
      watch->done = true;
      watchdog.cancel();
      if (watch->expired) return error_code(beast::error::timeout).message();
      return ec.message();
    };

    auto [rec, endpoints] =
        co_await watch->resolver->async_resolve(target.host, std::to_string(target.port), use_tuple);
    if (rec) co_return lumora::unexpected(failure(rec));
    auto [cec, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, use_tuple);
    if (cec) co_return lumora::unexpected(failure(cec));
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      if (!is_ip_literal(target.host))
        SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), target.host.c_str());
      auto [hec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec) {
        auto text = failure(hec);
        if (auto refusal = tls_->verifier->refusal()) text = *refusal;
        co_return lumora::unexpected(std::move(text));
      }
    }
    auto [wec] = co_await ws_.async_handshake(authority(target), target.path, use_tuple);
    if (wec) co_return lumora::unexpected(failure(wec));
    watch->done = true;
    watchdog.cancel();
    co_return lumora::expected<void, std::string>();
  }

  asio::awaitable<void> read_loop() {
    auto self = this->shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) {
        end_ = WsFrame{end_kind(ec), ec.message()};
        frames_.send(*end_);
        frames_.close();
        co_return;
      }
      if (keep_text_ && ws_.got_text())
        frames_.send(WsFrame{WsFrame::Kind::text, beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
    }
  }

  asio::awaitable<lumora::expected<void, WsFrame>> send_text(std::string text) override {
    co_return co_await asio::co_spawn(strand_, write_on_strand(this->shared_from_this(), std::move(text)),
                                      asio::use_awaitable);
  }

  asio::awaitable<void> close(std::chrono::nanoseconds reply_limit) override {
    co_await asio::co_spawn(strand_, close_on_strand(this->shared_from_this(), reply_limit),
                            asio::use_awaitable);
  }

  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->shutdown_socket(); });
  }

 private:
  // Coroutines that run on the strand take what they need as parameters: lambda coroutines with
  // captures are miscompiled by GCC 12.
  static asio::awaitable<lumora::expected<void, WsFrame>> write_on_strand(std::shared_ptr<Impl> self,
                                                                          std::string text) {
    self->ws_.text(true);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), use_tuple);
    if (!ec) co_return lumora::expected<void, WsFrame>();
    // The reader may have seen the peer end the stream while this write was on its way (the TV
    // closing at once on a request): Beast then aborts the write, and the end is the news.
    if (self->end_) co_return lumora::unexpected(*self->end_);
    co_return lumora::unexpected(WsFrame{WsFrame::Kind::failed, ec.message()});
  }

  static asio::awaitable<void> close_on_strand(std::shared_ptr<Impl> self,
                                               std::chrono::nanoseconds reply_limit) {
    auto done = std::make_shared<bool>(false);
    asio::steady_timer timer(self->strand_);
    timer.expires_after(reply_limit);
    timer.async_wait([self, done](error_code ec) {
      if (!ec && !*done) self->shutdown_socket();
    });
    co_await self->ws_.async_close(websocket::close_reason{}, use_tuple);
    *done = true;
    timer.cancel();
    self->shutdown_socket();
  }

  void shutdown_socket() {
    auto& lowest = beast::get_lowest_layer(ws_);
    error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
  }

  Strand strand_;
  // Kept for the stream's TLS context and the verifier's refusal text.
  std::optional<tv::tls::TofuClientConfig> tls_;
  websocket::stream<Next> ws_;
  Channel<WsFrame> frames_;
  // How the stream ended, once the reader has seen it; read and written on the strand only.
  std::optional<WsFrame> end_;
  bool keep_text_ = true;
};

template <class I>
asio::awaitable<lumora::expected<std::shared_ptr<WsConnection>, std::string>> open_and_read(
    std::shared_ptr<I> impl, Strand strand, WsTarget target, std::chrono::nanoseconds limit, bool keep_text) {
  impl->keep_text(keep_text);
  auto opened = co_await asio::co_spawn(strand, impl->open(std::move(target), limit), asio::use_awaitable);
  if (!opened) co_return lumora::unexpected(std::move(opened.error()));
  asio::co_spawn(strand, impl->read_loop(), asio::detached);
  co_return std::shared_ptr<WsConnection>(std::move(impl));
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
    bool keep_text) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  if (tls) {
    auto& context = *tls->context;
    auto impl = std::make_shared<Impl<beast::ssl_stream<beast::tcp_stream>>>(strand, std::move(tls), context);
    co_return co_await open_and_read(std::move(impl), strand, std::move(target), limit, keep_text);
  }
  auto impl = std::make_shared<Impl<beast::tcp_stream>>(strand, std::nullopt);
  co_return co_await open_and_read(std::move(impl), strand, std::move(target), limit, keep_text);
}

}  // namespace lumora::lg_ssap::detail
