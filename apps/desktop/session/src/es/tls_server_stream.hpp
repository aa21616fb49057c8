#pragma once
// TLS with this side as the server, over a TCP socket, for a stream that mostly writes large
// buffers. OpenSSL seals what it is given where it lies and hands each record from its own buffer
// straight to the socket (a BIO of ours that sends without blocking): no copy of the plaintext
// into a batch, none of the records into a memory buffer and out again. When the socket takes
// nothing more, the operation waits until it is writable (or readable) and goes on.
//
// One reader and one writer may be in flight at once, on the socket's strand (as with asio's TLS
// stream).
// The error codes are asio's: the OpenSSL reason in its SSL category, the system's error of a
// failed send or receive, `asio::error::eof` when the peer sent its close notification,
// `asio::ssl::error::stream_truncated` when the TCP connection ended without one.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>

namespace lumora::session {

class TlsServerStream {
 public:
  TlsServerStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsServerStream(const TlsServerStream&) = delete;
  TlsServerStream& operator=(const TlsServerStream&) = delete;

  boost::asio::awaitable<boost::system::error_code> handshake();
  // Some plaintext, at least one byte unless it fails.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer);
  // Seals all of `data` and sends it; `data` must stay where it is until this ends. `more`: the
  // next write follows at once, so the kernel may hold these records back to send them with it.
  boost::asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> data,
                                                          bool more = false);

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // What the socket BIO saw; read after a failed call to tell its cause.
  struct Io {
    int fd = -1;
    int error = 0;  // errno of a failed send or receive
    bool eof = false;
    bool more = false;  // sends are followed by more at once
  };

 private:
  struct Free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // One OpenSSL call's outcome: none once it is done, a wait for the socket, or its error.
  enum class Next { done, read, write, fail };
  Next next(int result, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait(Next next);
  // The error of a failed call; `reason` is what SSL_get_error said, right after the call.
  boost::system::error_code failure(int reason) const;

  boost::asio::ip::tcp::socket socket_;
  Io io_;
  std::unique_ptr<SSL, Free> ssl_;
};

}  // namespace lumora::session
