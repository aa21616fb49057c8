#include "es/tls_server_stream.hpp"

#include <openssl/err.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace lumora::session {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kTlsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kTlsReadChunk = 16'384;
}  // namespace

TlsServerStream::TlsServerStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)),
      ssl_(SSL_new(context.native_handle())),
      in_(BIO_new(BIO_s_mem())),
      out_(BIO_new(BIO_s_mem())),
      turn_(socket_.get_executor(), 1) {
  // An empty input means "more to come", not the end.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_.get(), in_, out_);
  SSL_set_accept_state(ssl_.get());
  // Whole writes: every byte handed over is sealed at once.
  SSL_clear_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  turn_.try_send(error_code{});
}

error_code TlsServerStream::failure(int reason) {
  if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (auto code = ERR_get_error(); code != 0)
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  return asio::ssl::error::stream_truncated;
}

asio::awaitable<error_code> TlsServerStream::fill() {
  received_.resize(kTlsReadChunk);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(received_), kTlsTuple);
  if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
  if (ec) co_return ec;
  BIO_write(in_, received_.data(), static_cast<int>(n));
  co_return error_code{};
}

bool TlsServerStream::sealed_waiting() const { return BIO_ctrl_pending(out_) > 0; }

asio::awaitable<error_code> TlsServerStream::flush(WriteStep step) {
  // One flush at a time, so that sealed bytes leave in order. The turn is taken at once when it is
  // free, so that what is sealed after this call waits for the next flush.
  if (!turn_.try_receive([](error_code) {})) {
    auto [taken] = co_await turn_.async_receive(kTlsTuple);
    if (taken) co_return taken;
  }
  error_code ec;
  if (const auto pending = BIO_ctrl_pending(out_); pending > 0) {
    sealed_.resize(pending);
    const int n = BIO_read(out_, sealed_.data(), static_cast<int>(pending));
    const auto bytes = asio::buffer(sealed_.data(), static_cast<std::size_t>(std::max(n, 0)));
    if (n > 0 && step)
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, bytes, step, kTlsTuple);
    else if (n > 0)
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, bytes, kTlsTuple);
  }
  turn_.try_send(error_code{});
  co_return ec;
}

asio::awaitable<error_code> TlsServerStream::handshake() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_.get());
    const int reason = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    const error_code failed =
        reason == SSL_ERROR_NONE || reason == SSL_ERROR_WANT_READ ? error_code{} : failure(reason);
    // Whatever it says, a failed handshake included (an alert), goes out first.
    if (auto ec = co_await flush(); ec && !failed) co_return ec;
    if (failed) co_return failed;
    if (reason == SSL_ERROR_NONE) co_return error_code{};
    if (auto ec = co_await fill(); ec) co_return ec;
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsServerStream::read_some(asio::mutable_buffer buffer) {
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    const int reason = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    if (reason != SSL_ERROR_NONE && reason != SSL_ERROR_WANT_READ) co_return std::tuple{failure(reason), 0};
    // Reading may have sealed something of its own (a session ticket, a key update).
    if (BIO_ctrl_pending(out_) > 0)
      if (auto ec = co_await flush(); ec) co_return std::tuple{ec, 0};
    if (reason == SSL_ERROR_NONE) co_return std::tuple{error_code{}, n};
    if (auto ec = co_await fill(); ec) co_return std::tuple{ec, 0};
  }
}

error_code TlsServerStream::seal(std::span<const std::uint8_t> data) {
  ERR_clear_error();
  std::size_t n = 0;
  if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) return {};
  return failure(SSL_get_error(ssl_.get(), 0));
}

}  // namespace lumora::session
