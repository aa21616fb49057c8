#pragma once
// TLS with this side as the server, over a TCP socket, for a stream that mostly writes large
// buffers. OpenSSL works on memory buffers here: a whole batch is sealed into as many records as
// it takes and leaves in one socket write, where asio's own TLS stream makes a socket write and a
// completion for every 16 KB record; and the next batch can be sealed while one is being sent.
//
// One reader and one writer may be in flight at once, on the socket's strand (as with asio's TLS
// stream). Sealed bytes leave in the order they were sealed, whichever of the two sealed them
// (reading may seal too: a session ticket, a key update).
// The error codes are asio's: the OpenSSL reason in its SSL category, `asio::error::eof` when the
// peer sent its close notification, `asio::ssl::error::stream_truncated` when the TCP connection
// ended without one.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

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
  // Seals all of `data` for the next flush.
  boost::system::error_code seal(std::span<const std::uint8_t> data);
  // Whether sealed bytes wait for a flush.
  bool sealed_waiting() const;
  // Sends what is sealed by now, after any flush under way; bytes sealed meanwhile wait for the
  // next one, so that a writer can seal its next batch while this one goes out. `step`, when given,
  // is the socket write's completion condition (it may watch the bytes leave).
  using WriteStep = std::function<std::size_t(const boost::system::error_code&, std::size_t)>;
  boost::asio::awaitable<boost::system::error_code> flush(WriteStep step = {});

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  struct Free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // Hands OpenSSL what the socket has.
  boost::asio::awaitable<boost::system::error_code> fill();
  // The error of a failed call; `reason` is what SSL_get_error said, right after the call.
  boost::system::error_code failure(int reason);

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, Free> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::vector<std::uint8_t> received_;
  std::vector<std::uint8_t> sealed_;
  // The one token of the flush: whoever holds it sends.
  boost::asio::experimental::channel<void(boost::system::error_code)> turn_;
};

}  // namespace lumora::session
