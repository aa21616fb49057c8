/*
 * Runs the server side of TLS in coroutines by pairing OpenSSL with a BIO that never blocks. The
 * handshake, reads and writes share one loop: make an OpenSSL call, let `next` sort its result,
 * then finish or suspend in `wait` until the socket is ready and make the call again. During a
 * call the BIO callbacks use the socket directly and note an errno or the end of the stream in
 * `Io`, from which `failure` picks the error to report.
 */
#include "es/tls_server_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumora::session {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTlsTuple = asio::as_tuple(asio::use_awaitable);

TlsServerStream::Io& io_of(BIO* bio) { return *static_cast<TlsServerStream::Io*>(BIO_get_data(bio)); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Hands each sealed record to the kernel from OpenSSL's own buffer; never blocks and never
// raises SIGPIPE. A full socket asks OpenSSL to try again.
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  auto& io = io_of(bio);
  const ssize_t n = ::send(io.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL | (io.more ? MSG_MORE : 0));
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  // The retry flag is what makes SSL_get_error answer WANT_WRITE; without it a full socket would
  // end the stream as a failure.
  if (would_block(errno))
    BIO_set_retry_write(bio);
  else
    io.error = errno;
  return 0;
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  auto& io = io_of(bio);
  const ssize_t n = ::recv(io.fd, data, size, MSG_DONTWAIT);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0)
    io.eof = true;
  else if (would_block(errno))
    BIO_set_retry_read(bio);
  else
    io.error = errno;
  return 0;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // every record is with the kernel once written
    case BIO_CTRL_EOF:
      return io_of(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  // Made once for the process and kept: every stream's BIO refers to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumora es-stream socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

TlsServerStream::TlsServerStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  io_.fd = socket_.native_handle();
  BIO* bio = BIO_new(socket_method());
  BIO_set_data(bio, &io_);
  // Passing one BIO for both directions hands over a single reference, which SSL_free releases.
  // `ssl_` is declared after `io_` and so is destroyed first, while the BIO's pointer to `io_`
  // still holds.
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
  // A write returns once some records are out, and may be retried from where the data lies now.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The receiver's controls are small: whatever has come is taken with one receive.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
}

// The order matters: a close notification comes first, then a system error or a bare end of the
// TCP stream, and only then the OpenSSL queue, which may hold just the consequence of those.
error_code TlsServerStream::failure(int reason) const {
  if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (io_.error != 0) return error_code(io_.error, boost::system::system_category());
  // The TCP connection ended without a close notification (OpenSSL 3 reports it as an SSL error).
  if (io_.eof) return asio::ssl::error::stream_truncated;
  if (auto code = ERR_get_error(); code != 0)
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  return asio::ssl::error::stream_truncated;
}

TlsServerStream::Next TlsServerStream::next(int result, error_code& ec) {
  if (result == 1) return Next::done;
  // SSL_get_error also looks at the calling thread's error queue, so no suspension may come
  // between the OpenSSL call and this. The loops clear the queue before each call so that an old
  // entry is not taken for a new failure.
  const int reason = SSL_get_error(ssl_.get(), result);
  if (reason == SSL_ERROR_WANT_READ) return Next::read;
  if (reason == SSL_ERROR_WANT_WRITE) return Next::write;
  ec = failure(reason);
  return Next::fail;
}

// The direction comes from OpenSSL, not from the operation: a read may have to wait until the
// socket is writable, and a write until it is readable.
asio::awaitable<error_code> TlsServerStream::wait(Next next) {
  auto [ec] = co_await socket_.async_wait(
      next == Next::read ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write, kTlsTuple);
  co_return ec;
}

asio::awaitable<error_code> TlsServerStream::handshake() {
  for (;;) {
    ERR_clear_error();
    error_code ec;
    const Next n = next(SSL_do_handshake(ssl_.get()), ec);
    if (n == Next::done || n == Next::fail) co_return ec;
    if (auto waited = co_await wait(n); waited) co_return waited;
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsServerStream::read_some(asio::mutable_buffer buffer) {
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    error_code ec;
    const Next step = next(SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n), ec);
    if (step == Next::done) co_return std::tuple{error_code{}, n};
    if (step == Next::fail) co_return std::tuple{ec, std::size_t{0}};
    if (auto waited = co_await wait(step); waited) co_return std::tuple{waited, std::size_t{0}};
  }
}

asio::awaitable<error_code> TlsServerStream::write(std::span<const std::uint8_t> data, bool more) {
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    error_code ec;
    // Set for this one call only: a read that runs while the write waits may send too, and its
    // record must not be held back by MSG_MORE.
    io_.more = more;
    const int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    io_.more = false;
    const Next step = next(result, ec);
    if (step == Next::done) {
      // A call may take only a part: 16384 of 40000 bytes leaves 23616 for the next round. After a
      // wait `data` is unchanged, because OpenSSL expects the same bytes when a call is repeated.
      data = data.subspan(n);
      continue;
    }
    if (step == Next::fail) co_return ec;
    if (auto waited = co_await wait(step); waited) co_return waited;
  }
  co_return error_code{};
}

}  // namespace lumora::session
