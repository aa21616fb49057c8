/*
 * Opens a WebSocket to a signaling server over plain TCP or TLS, directly on Boost.Beast. connect
 * splits the URL, builds a Socket on the matching stream and passes it to open, which runs name
 * lookup, TCP connect, TLS handshake and WebSocket upgrade under one deadline. After that,
 * start_reader spawns a loop that puts what arrives on a channel as SocketItem values, while the
 * owner writes and closes on the same stream. The loop holds a reference to the Socket, so the
 * stream lives at least until a read ends with an error.
 */
#include "lumora/session/signaling_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <charconv>
#include <mutex>

#include "lumora/signaling/tls.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// Awaiting with this token returns the error code as the first tuple element instead of throwing,
// so every step has to test it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

unexpected<Error> failure(std::string message) { return unexpected<Error>(Error(std::move(message))); }

// host is the form for the lookup, the TLS server name and the certificate check; host_header
// keeps the authority as written, with brackets and port.
struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<WsUrl> parse_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return fail("URL scheme must be ws or wss");
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Without this test, "user@tv" would go to the name lookup as a host.
  if (authority.find('@') != std::string_view::npos)
    return fail("URL with user information is not supported");
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so with brackets the port is looked for after the
  // closing one.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address in URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid URL authority");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("URL has no host");
  if (!port.empty()) {
    std::uint16_t number = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc{} || p != port.data() + port.size()) return fail("invalid port number in URL");
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.host_header = std::string(authority);
  // A request target has to begin with a slash, so an empty path becomes "/" and "?x=1" becomes
  // "/?x=1". The fragment is cut because it is not sent to a server.
  out.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  return out;
}

// The context of "wss://" without a fingerprint, made once for the built-in roots.
Result<std::shared_ptr<ssl::context>> roots_context(const std::optional<std::string>& roots_pem) {
  // The context carries no host name check, since connections to different hosts may share it;
  // connect sets that check on the stream.
  auto make = [](std::string_view pem) -> Result<std::shared_ptr<ssl::context>> {
    signaling::tls::install_crypto_provider();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    error_code ec;
    ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
    if (ec) return fail("certificate authorities: {}", ec.message());
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  };
  if (roots_pem) return make(*roots_pem);
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> built_in;
  // The lock covers the building too, so concurrent first calls make one context. After a failure
  // built_in is still null and a later call starts over.
  std::lock_guard lock(mutex);
  if (!built_in) {
    auto made = make(public_roots_pem());
    if (!made) return made;
    built_in = *made;
  }
  return built_in;
}

// Next is the layer under the WebSocket: a TCP stream, or a TLS stream over one.
template <class Next>
class Socket final : public SignalingSocket, public std::enable_shared_from_this<Socket<Next>> {
 public:
  template <class... A>
  explicit Socket(std::shared_ptr<ssl::context> context, A&&... args)
      : context_(std::move(context)), ws_(std::forward<A>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  // The Socket must already be owned by a shared_ptr, or shared_from_this throws. The loop is
  // detached, so its outcome is seen through the channel alone.
  void start_reader(SharedChannel<SocketItem> items) override {
    asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this(), std::move(items)), asio::detached);
  }

  // The text is taken by value so that it stays in the coroutine frame while the write reads from
  // its buffer.
  asio::awaitable<Result<>> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    (void)n;
    // A failed read tears the stream down and cancels the write in flight.
    if (ec == asio::error::operation_aborted) co_return failure(std::string(kConnectionLost));
    if (ec) co_return failure(ec.message());
    co_return Result<>{};
  }

  // Beast applies handshake_timeout to the closing handshake as well, which is how limit bounds
  // the wait. The idle timeout and pings are switched off for this last phase.
  asio::awaitable<void> close(std::chrono::milliseconds limit) override {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
    (void)ec;
  }

 private:
  // Sends exactly one closing item, SocketClosed or SocketFailed, and returns right after it.
  static asio::awaitable<void> read_loop(std::shared_ptr<Socket> self, SharedChannel<SocketItem> items) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      (void)n;
      if (ec == websocket::error::closed) {
        items->send(SocketClosed{});
        co_return;
      }
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        items->send(SocketFailed{"connection closed without a closing handshake"});
        co_return;
      }
      if (ec) {
        items->send(SocketFailed{ec.message()});
        co_return;
      }
      // Binary messages carry nothing for the session; pings and pongs never reach here.
      if (self->ws_.got_text()) items->send(SocketText{beast::buffers_to_string(buffer.data())});
      // async_read appends to the buffer; without this the next text would begin with the previous
      // message.
      buffer.clear();
    }
  }

  // Declared before ws_ and so destroyed after it: the TLS stream is built from this context. Null
  // for a plain socket.
  std::shared_ptr<ssl::context> context_;
  websocket::stream<Next> ws_;
};

using PlainSocket = Socket<beast::tcp_stream>;
using TlsSocket = Socket<beast::ssl_stream<beast::tcp_stream>>;

// Ends a connection attempt that takes too long: closes what is open so that the pending step
// completes. Lives as long as its timer's handler.
struct Watchdog {
  explicit Watchdog(asio::any_io_executor ex) : resolver(ex) {}
  tcp::resolver resolver;
  // Not owned. The socket may be gone once open has returned, so the timer's handler tests done
  // before it touches this.
  beast::tcp_stream* stream = nullptr;
  bool done = false;
  bool fired = false;
};

// Each return after the timer has started goes through finish, which disarms the watchdog; a new
// step has to do the same.
template <class S>
asio::awaitable<Result<>> open(S& socket, beast::tcp_stream& lowest, const WsUrl& url,
                               std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watchdog>(ex);
  watch->stream = &lowest;
  asio::steady_timer timer(ex, timeout);
  // Cancelling the timer does not recall a handler already queued by its expiry, which then runs
  // without an error. done stops that one from closing a stream that has just been opened.
  timer.async_wait([watch](error_code ec) {
    if (ec || watch->done) return;
    watch->fired = true;
    watch->resolver.cancel();
    watch->stream->close();
  });
  // The step that the watchdog broke off fails with a cancellation error, which is replaced here
  // by the real cause. A timeout of 2500 ms reads "2.5s".
  auto finish = [&](Result<> r) -> Result<> {
    watch->done = true;
    timer.cancel();
    if (!r && watch->fired) return fail("no answer within {}s", timeout.count() / 1000.0);
    return r;
  };

  auto [rec, endpoints] = co_await watch->resolver.async_resolve(url.host, url.port, kTuple);
  if (rec) co_return finish(failure(rec.message()));
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
  (void)ep;
  if (cec) co_return finish(failure(cec.message()));

  if constexpr (std::is_same_v<S, TlsSocket>) {
    auto& tls = socket.ws().next_layer();
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      // If certificate verification left a reason on the SSL object, that text is reported rather
      // than the handshake's general error.
      if (auto pin = signaling::tls::verify_failure(tls.native_handle())) co_return finish(failure(*pin));
      co_return finish(failure(hec.message()));
    }
  }
  auto [wec] = co_await socket.ws().async_handshake(url.host_header, url.target, kTuple);
  if (wec) co_return finish(failure(wec.message()));
  // The WebSocket stream has its own timeouts, and a deadline on the TCP layer would interfere
  // with them.
  lowest.expires_never();
  co_return finish(Result<>{});
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<SignalingSocket>>> connect(std::string_view url_text,
                                                                  std::optional<std::string> fingerprint,
                                                                  ConnectOptions options) {
  auto url = parse_url(url_text);
  if (!url) co_return unexpected(std::move(url.error()));
  auto ex = co_await asio::this_coro::executor;
  if (!url->tls) {
    auto socket = std::make_shared<PlainSocket>(nullptr, ex);
    auto opened = co_await open(*socket, socket->ws().next_layer(), *url, options.timeout);
    if (!opened) co_return unexpected(std::move(opened.error()));
    co_return socket;
  }

  std::shared_ptr<ssl::context> context;
  bool pinned = fingerprint.has_value();
  if (pinned) {
    context = signaling::tls::pinned_client_config(*fingerprint);
  } else {
    auto roots = roots_context(options.roots_pem);
    if (!roots) co_return unexpected(std::move(roots.error()));
    context = *roots;
  }
  auto socket = std::make_shared<TlsSocket>(context, ex, *context);
  auto& tls = socket->ws().next_layer();
  error_code ignored;
  // Used as a test: an error means the host is a name and not an IP address. The TLS server name
  // extension carries names only, so it is left out for an address.
  asio::ip::make_address(url->host, ignored);
  if (ignored && !SSL_set_tlsext_host_name(tls.native_handle(), url->host.c_str()))
    co_return fail("TLS server name {}", url->host);
  // Authorities vouch for many hosts, so the certificate must also be issued for this one. With a
  // pin the fingerprint decides instead. It has to be set before open runs the handshake.
  if (!pinned) tls.set_verify_callback(ssl::host_name_verification(url->host));
  auto opened = co_await open(*socket, beast::get_lowest_layer(socket->ws()), *url, options.timeout);
  if (!opened) co_return unexpected(std::move(opened.error()));
  co_return socket;
}

}  // namespace lumora::session
