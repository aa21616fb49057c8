/*
 * Opens a signaling WebSocket through ws_client and presents it as a SignalingSocket. connect
 * reads the URL, picks the TLS policy (none, a pinned fingerprint or certificate authorities),
 * turns the options into limits and wraps the finished connection in a Socket. The owner then
 * writes and closes through that Socket, while received messages come out of SocketItems, which
 * translates an inbox entry with to_item at the moment it is taken. Connections share one piece of
 * state here, the TLS context of the built-in roots.
 */
#include "signaling/signaling_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <mutex>

#include "lumora/core/text.hpp"
#include "lumora/core/url.hpp"
#include "lumora/signaling/tls.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

unexpected<Error> failure(std::string message) { return unexpected<Error>(Error(std::move(message))); }

// The context of "wss://" without a fingerprint, made once for the built-in roots.
Result<std::shared_ptr<ssl::context>> roots_context(const std::optional<std::string>& roots_pem) {
  // verify_peer makes the handshake fail unless the server's chain leads to one of these
  // authorities. The host name is no part of the context; connect asks for that check with
  // check_host_name.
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
  // Roots given by the caller get a new context on each call and stay out of the cache, so they
  // cannot replace the built-in set for a later connection.
  if (roots_pem) return make(*roots_pem);
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> built_in;
  // Held while the context is built, so two first connections at once build it once. A failure
  // leaves built_in empty and the next call tries again.
  std::lock_guard lock(mutex);
  if (!built_in) {
    auto made = make(public_roots_pem());
    if (!made) return made;
    built_in = *made;
  }
  return built_in;
}

class Socket final : public SignalingSocket {
 public:
  explicit Socket(std::shared_ptr<ws_client::Connection> connection) : connection_(std::move(connection)) {}
  // Destroying the socket aborts the connection, so an owner that wants a closing handshake awaits
  // close first.
  ~Socket() override { connection_->abort(); }

  std::shared_ptr<SocketItems> start_reader() override {
    return std::make_shared<SocketItems>(connection_->start_reader());
  }

  // A connection that has already ended and a write cancelled midway both come back as
  // kConnectionLost; any other error keeps its own text.
  asio::awaitable<Result<>> write_text(std::string text) override {
    auto sent = co_await connection_->send_text(std::move(text));
    if (sent) co_return Result<>{};
    // A failed read tears the stream down and ends the write in flight.
    if (sent.ended || sent.error == asio::error::operation_aborted)
      co_return failure(std::string(kConnectionLost));
    co_return failure(sent.error.message());
  }

  asio::awaitable<void> close(std::chrono::milliseconds limit) override {
    co_await connection_->close(static_cast<std::uint16_t>(websocket::close_code::normal), limit);
  }

 private:
  std::shared_ptr<ws_client::Connection> connection_;
};

// An entry without an end code is a text. The close code is tested before the general case because
// it is an error_code too and would otherwise be reported as a failure.
SocketItem to_item(ws_client::Received item) {
  if (!item.end) return SocketText{std::move(item.text)};
  const error_code& ec = *item.end;
  if (ec == websocket::error::closed) return SocketClosed{};
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return SocketFailed{"connection closed without a closing handshake"};
  return SocketFailed{ec.message()};
}

}  // namespace

// Nothing returned means that no item was waiting; the end of the connection is an item of its
// own.
std::optional<SocketItem> SocketItems::try_recv() {
  auto item = inbox_->try_recv();
  if (!item) return std::nullopt;
  return to_item(std::move(*item));
}

std::optional<SocketItem> SocketItems::recv_for(std::chrono::milliseconds timeout) {
  auto item = inbox_->recv_for(timeout);
  if (!item) return std::nullopt;
  return to_item(std::move(*item));
}

// The coroutine first runs when it is awaited and url_text is a view, so the caller's text must
// stay alive until then.
asio::awaitable<Result<std::shared_ptr<SignalingSocket>>> connect(std::string_view url_text,
                                                                  std::optional<std::string> fingerprint,
                                                                  ConnectOptions options) {
  auto url = read_ws_url(url_text);
  if (!url) co_return failure(std::string(url.error().text()));
  std::optional<ws_client::TlsPolicy> tls;
  if (url->tls) {
    // A fingerprint takes precedence: options.roots_pem is then not read, and a refusal is worded
    // by verify_failure.
    if (fingerprint) {
      tls =
          ws_client::TlsPolicy{.context = signaling::tls::pinned_client_config(*fingerprint),
                               .refusal = [](const SSL* ssl) { return signaling::tls::verify_failure(ssl); }};
    } else {
      auto roots = roots_context(options.roots_pem);
      if (!roots) co_return unexpected(std::move(roots.error()));
      tls = ws_client::TlsPolicy{.context = *roots, .check_host_name = true};
    }
  }
  ws_client::Limits limits{.connect = options.timeout,
                           .send = options.send_timeout,
                           .idle = options.idle_timeout,
                           .inbox_messages = options.queued_texts};
  // Named, not a temporary: GCC 12 destroys a temporary inside a co_await expression twice.
  ws_client::Target target{.host = url->host,
                           .port = std::to_string(url->port_or_scheme_default()),
                           .host_header = url->authority,
                           .path = url->target};
  auto connection = co_await ws_client::Connection::connect(std::move(target), std::move(tls), limits);
  if (!connection) {
    // A text from the failing step wins over its code. A timeout is reworded to name the limit the
    // caller set.
    const auto& error = connection.error();
    if (error.text) co_return failure(*error.text);
    if (error.code == beast::error::timeout)
      co_return fail("no answer within {}", duration_text(options.timeout));
    co_return failure(error.code.message());
  }
  co_return std::make_shared<Socket>(std::move(*connection));
}

}  // namespace lumora::session
