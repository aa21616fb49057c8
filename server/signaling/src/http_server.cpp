/*
 * Accepts connections and runs one coroutine for each, from an optional TLS handshake to a
 * keep-alive loop that answers requests through the router or hands an upgraded socket to the
 * signaling code until it ends. A shared map holds a slot per connection, through which a stop
 * reaches and closes its stream. Stopping sets a flag first and then closes the acceptor and the
 * idle streams; the serve task leaves its loop and waits for the map to empty, closing what is
 * left when the grace period is over. The order of calls is listen, spawn, graceful_shutdown, with
 * wait ending once the serve task has.
 */
#include "http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "io_thread.hpp"
#include "lumora/core/fd.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/signaling/server.hpp"
#include "lumora/signaling/ws.hpp"
#include "ws_stream.hpp"

namespace lumora::signaling::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kHttpServerTarget = "lumora_signaling";
constexpr auto kHttpTarget = "lumora_signaling::http";
// Every wait on a peer is bounded: a silent keep-alive connection or a stalled client is dropped.
constexpr auto kIdleTimeout = 60s;
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kWriteTimeout = 30s;
// After the grace period the remaining connections are closed; their tasks end soon after.
constexpr auto kCloseWait = 1s;
constexpr std::size_t kFileChunk = 65'536;
// How often a connection held back checks that its peer is still there.
constexpr auto kPauseCheck = 1s;
constexpr std::uint64_t kMaxRequestBody = 1 << 20;

// Makes awaited operations hand back their error code as a value instead of throwing, so a peer
// that goes away is an ordinary branch below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The slot keeps this function, so it holds the stream weakly: the slot does not prolong the
// stream's life, and a call after the stream is gone does nothing. Closing the lowest layer makes
// pending reads and writes finish with an error, which ends the coroutine waiting on them.
template <class Stream>
std::function<void()> closer(const std::shared_ptr<Stream>& stream) {
  return [weak = std::weak_ptr<Stream>(stream)] {
    if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
  };
}

// Includes stream_truncated, so a TLS peer that drops the TCP connection without a closing TLS
// message counts as having ended normally, not as a failure.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

// Gives the signaling code one interface over plain and TLS sockets. It shares ownership of the
// stream, so the stream lives at least as long as this object.
template <class Stream>
class BeastWsConnection final : public WsConnection {
 public:
  BeastWsConnection(std::shared_ptr<WsStream<Stream>> ws, tcp::endpoint remote,
                    std::shared_ptr<asio::ssl::context> tls)
      : ws_(std::move(ws)), remote_(std::move(remote)), tls_(std::move(tls)) {}

  asio::any_io_executor executor() const override { return ws_->get_executor(); }
  const tcp::endpoint& remote() const override { return remote_; }

  // The end of the connection is reported as a default WsFrame, not as an error; only other
  // failures become errors. The text is copied out of the buffer, so the next read may clear it.
  asio::awaitable<Result<WsFrame>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_->async_read(buffer_, kTuple);
    if (is_end_of_stream(ec)) co_return WsFrame{};
    if (ec) co_return unexpected(Error(ec.message()));
    co_return WsFrame{ws_->got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary,
                      beast::buffers_to_string(buffer_.data())};
  }

  asio::awaitable<Result<void>> write_texts(std::span<const Text> texts) override {
    // As the WebSocket layer's own writes: nothing after a close frame, sent or received.
    if (!ws_->is_open()) co_return unexpected(Error(beast::error_code(websocket::error::closed).message()));
    auto& batch = ws_->next_layer();
    // A text that is not taken ends the loop, but the drain is still awaited: its error code is
    // what the caller gets.
    for (const Text& text : texts)
      if (!batch.write_text(text)) break;
    auto ec = co_await batch.drain(kWriteBatch);
    if (ec) co_return unexpected(Error(ec.message()));
    co_return Result<void>();
  }

  asio::awaitable<void> close() override { co_await ws_->async_close(websocket::close_code::normal, kTuple); }

  void abort() override { beast::get_lowest_layer(*ws_).close(); }

  // True when the whole duration has passed with the peer still connected, false as soon as a
  // check finds it gone. A pause of 2.5 s sleeps 1 s, 1 s and 0.5 s. The peer is checked before
  // the clock, so even after the last sleep a peer that has left gives false.
  asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration) override {
    auto end = std::chrono::steady_clock::now() + duration;
    asio::steady_timer timer(ws_->get_executor());
    while (peer_connected()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= end) co_return true;
      timer.expires_at(std::min(end, now + std::chrono::steady_clock::duration(kPauseCheck)));
      co_await timer.async_wait(kTuple);
    }
    co_return false;
  }

 private:
  // Nothing is read while paused, so only the kernel knows whether the peer has closed or reset
  // its end: the connection's state tells, even with bytes still unread before the end.
  bool peer_connected() {
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (!socket.is_open()) return false;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    // Once the peer has sent its FIN the kernel moves the socket on to CLOSE_WAIT, so a
    // half-closed peer counts as gone too.
    return info.tcpi_state == TCP_ESTABLISHED;
  }

  std::shared_ptr<WsStream<Stream>> ws_;
  // Kept from one message to the next, so that it is allocated once.
  beast::flat_buffer buffer_;
  tcp::endpoint remote_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
};

// Writes the reply's header and then its body or file (none for HEAD). False when the connection
// cannot go on.
template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, const Request& request, Reply& reply, bool keep_alive) {
  // The file is opened before the header is built, because a failure to open can still change the
  // status only while nothing has been sent.
  OwnedFd file;
  if (reply.file) {
    file.reset(::open(reply.file->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      int err = errno;
      reply.status = err == ENOENT ? http::status::not_found : http::status::internal_server_error;
      reply.failure = std::generic_category().message(err);
      // The content type described the file; without the file the reply goes on with its body,
      // whatever that holds, under the error status.
      std::erase_if(reply.headers, [](const auto& h) { return h.first == http::field::content_type; });
      reply.file.reset();
    }
  }
  // The announced length is the size stored in the reply, not one taken from the open file. A file
  // that has grown since is cut off at that length.
  std::uint64_t length = reply.file ? reply.file->size : reply.body.size();

  http::response<http::empty_body> header{reply.status, request.version()};
  for (const auto& [name, value] : reply.headers) header.insert(name, value);
  header.content_length(length);
  header.keep_alive(keep_alive);
  // The deadline is set anew for each file chunk below, so a large file may take far longer than
  // 30 s in all, as long as no single chunk does.
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  http::response_serializer<http::empty_body> serializer{header};
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
  if (ec) co_return false;
  // A HEAD reply still announces the length a GET would have, but the connection can go on without
  // any body bytes.
  if (request.method() == http::verb::head || length == 0) co_return true;

  if (!reply.file) {
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply.body), kTuple);
    co_return !wec;
  }
  std::vector<char> chunk(kFileChunk);
  std::uint64_t left = length;
  // Each read asks for no more than what is left of the announced length: 150,000 bytes go out as
  // 65,536, 65,536 and 18,928 when the reads come back full. A short read just makes for more
  // rounds.
  while (left > 0) {
    ssize_t got =
        ::read(file.get(), chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk)));
    if (got < 0 && errno == EINTR) continue;
    // A file that shrank or fails under us cannot fill the announced length: drop the connection.
    if (got <= 0) co_return false;
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), kTuple);
    if (wec) co_return false;
    left -= static_cast<std::uint64_t>(got);
  }
  co_return true;
}

// Logs each finished request at debug level and repeats those with a 5xx status as errors, with
// the reason kept in the reply.
void log_finished(const Reply& reply, std::string_view method, std::string_view uri,
                  std::chrono::steady_clock::time_point started) {
  auto latency = fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
  int status = static_cast<int>(reply.status);
  LUMORA_DEBUG(kHttpTarget, "finished processing request", {"method", method}, {"uri", uri},
               {"status", status}, {"latency", latency});
  if (status >= 500) {
    LUMORA_ERROR(kHttpTarget, "response failed", {"method", method}, {"uri", uri}, {"status", status},
                 {"latency", latency}, {"error", reply.failure});
  }
}

// TLS says goodbye with its own closing exchange, which waits for the peer and is therefore held
// to two seconds. A plain socket shuts down only its sending side, so that the peer sees the end
// after the last reply bytes.
template <class Stream>
asio::awaitable<void> end_of_connection(Stream& stream) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream).expires_after(2s);
    co_await stream.async_shutdown(kTuple);
  } else {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

}  // namespace

// Both channels have room for one signal, so one sent before anybody waits is kept, and try_send
// has no need to wait for a receiver.
HttpServer::HttpServer(std::shared_ptr<Router> router, std::shared_ptr<asio::ssl::context> tls)
    : router_(std::move(router)),
      tls_(std::move(tls)),
      strand_(io_executor()),
      acceptor_(strand_),
      drained_(io_executor(), 1),
      done_(io_executor(), 1) {}

// Each step runs only if those before it succeeded, so the error reported is the first one. The
// endpoint returned is read back from the socket: when port 0 was asked for, it holds the port the
// system chose.
Result<tcp::endpoint> HttpServer::listen(const tcp::endpoint& bind) {
  boost::system::error_code ec;
  acceptor_.open(bind.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(bind, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor_.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return fail("bind {}: {}", endpoint_text(bind), ec.message());
  }
  return local;
}

void HttpServer::spawn() {
  // The handler holds the server alive until the task is over, and signals done_ after an
  // exception as well, as otherwise wait would never return.
  asio::co_spawn(strand_, serve(), [self = shared_from_this()](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        LUMORA_ERROR(kHttpServerTarget, "serve task failed", {"error", e.what()});
      }
    }
    self->done_.try_send(boost::system::error_code{});
  });
}

void HttpServer::graceful_shutdown(std::chrono::milliseconds grace) {
  // Stored before the flag is raised, so the serve task finds the grace period in place once it
  // sees the stop. A repeated call changes nothing but this value, which has no effect once drain
  // has read it.
  grace_ms_ = grace.count();
  if (stopping_.exchange(true)) return;
  // The acceptor is used on its strand, so the close is posted there. It makes a pending accept
  // finish, and the serve loop then sees the flag.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  close_slots(true);
}

asio::awaitable<void> HttpServer::wait() { co_await done_.async_receive(kTuple); }

asio::awaitable<void> HttpServer::serve() {
  auto self = shared_from_this();
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(strand_, kTuple);
    // Tested before the error, as a stop makes the accept fail on purpose. A socket accepted just
    // then is closed by its destructor.
    if (stopping_) break;
    if (ec) {
      // Out of descriptors and the like: retry shortly instead of spinning on the error.
      LUMORA_WARN(kHttpServerTarget, "accept failed", {"error", ec.message()});
      asio::steady_timer pause(strand_, 100ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Signaling texts are small and latency matters: none may wait for the peer's ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The slot enters the map before the coroutine starts, so that a stop can find the connection
    // and the removal at its end has an entry to erase.
    auto slot = std::make_shared<Slot>(Slot{0, strand_, {}, true});
    {
      std::lock_guard lock(mutex_);
      slot->id = next_id_++;
      slots_.emplace(slot->id, slot);
    }
    // The completion handler runs whether the connection ended normally or by an exception, so the
    // slot does leave the map either way; drain depends on that.
    asio::co_spawn(slot->strand, connection(std::move(socket), slot),
                   [self, id = slot->id](std::exception_ptr error) {
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         LUMORA_ERROR(kHttpServerTarget, "connection task failed", {"error", e.what()});
                       }
                     }
                     self->remove(id);
                   });
  }
  co_await drain();
}

asio::awaitable<void> HttpServer::drain() {
  // The count is tested before each wait, so with no connection left this returns at once. The
  // closure has to outlive the coroutine it starts, which reads `this` through it; here it lives
  // in the frame of drain.
  auto wait_empty = [this](std::chrono::milliseconds limit) -> asio::awaitable<void> {
    asio::steady_timer timer(strand_, limit);
    while (open_connections() > 0) {
      auto result = co_await (drained_.async_receive(kTuple) || timer.async_wait(kTuple));
      if (result.index() == 1) break;
    }
  };
  // With a grace period of 5,000 ms the two waits take at most about 6 s together.
  co_await wait_empty(std::chrono::milliseconds(grace_ms_.load()));
  close_slots(false);
  co_await wait_empty(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait));
}

std::size_t HttpServer::open_connections() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

// The slots are copied under the lock and the closing is posted to each strand, where `idle` and
// `close` may be read. Idleness is thus judged when the posted function runs, not when it is
// posted.
void HttpServer::close_slots(bool idle_only) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, slot] : slots_) slots.push_back(slot);
  }
  for (auto& slot : slots) {
    asio::post(slot->strand, [slot, idle_only] {
      if ((!idle_only || slot->idle) && slot->close) slot->close();
    });
  }
}

void HttpServer::remove(std::uint64_t id) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    slots_.erase(id);
    // Decided under the lock, together with the erase. Without a stop an empty map is ordinary and
    // must not leave a signal in the channel.
    drained = slots_.empty() && stopping_;
  }
  if (drained) drained_.try_send(boost::system::error_code{});
}

asio::awaitable<void> HttpServer::connection(tcp::socket socket, std::shared_ptr<Slot> slot) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  if (!tls_) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // The close function is set first and the flag tested after it. A stop raises the flag before
    // it posts its closes, so a connection that starts meanwhile either sees the flag here or can
    // be closed through its slot.
    slot->close = closer(stream);
    if (stopping_) co_return;
    co_await serve_http(stream, slot, remote);
    co_return;
  }
  auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), *tls_);
  slot->close = closer(stream);
  if (stopping_) co_return;
  beast::get_lowest_layer(*stream).expires_after(kHandshakeTimeout);
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) {
    LUMORA_DEBUG(kHttpTarget, "tls handshake failed", {"remote", endpoint_text(remote)},
                 {"error", hec.message()});
    co_return;
  }
  co_await serve_http(stream, slot, remote);
}

// Serves requests until the peer, an error or a stop ends the loop. The buffer outlives each
// request because a read may already have taken in bytes of the next one, which a client can send
// without waiting for the reply.
template <class Stream>
asio::awaitable<void> HttpServer::serve_http(std::shared_ptr<Stream> stream, std::shared_ptr<Slot> slot,
                                             tcp::endpoint remote) {
  beast::flat_buffer buffer;
  while (true) {
    // Marked idle before the flag is tested, for a stop that comes later finds the slot idle and
    // closes it, while an earlier one is seen here.
    slot->idle = true;
    if (stopping_) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    // One deadline covers both the wait for a request and the reading of all of it, body included.
    beast::get_lowest_layer(*stream).expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, kTuple);
    if (ec) break;
    // From here on a stop leaves the connection alone until the grace period is over. An upgraded
    // connection never becomes idle again, so WebSocket clients get that period as well.
    slot->idle = false;
    Request request = parser.release();
    auto started = std::chrono::steady_clock::now();
    std::string method(request.method_string());
    std::string uri(request.target());
    LUMORA_DEBUG(kHttpTarget, "started processing request", {"method", method}, {"uri", uri},
                 {"remote", endpoint_text(remote)});

    if (Router::is_ws_upgrade(request)) {
      // The socket moves into the new stream, so the slot's close function has to be replaced: the
      // old one would reach only the emptied stream.
      auto ws = std::make_shared<WsStream<Stream>>(std::move(*stream));
      slot->close = closer(ws);
      // Lifts the deadline set for reading the request, which would otherwise cut the WebSocket
      // connection off after a minute.
      beast::get_lowest_layer(*ws).expires_never();
      configure(*ws);
      auto [aec] = co_await ws->async_accept(request, kTuple);
      Reply upgraded;
      upgraded.status = aec ? http::status::bad_request : http::status::switching_protocols;
      log_finished(upgraded, method, uri, started);
      if (aec) co_return;
      Uuid conn_id = Uuid::new_v4();
      LUMORA_INFO(kHttpServerTarget, "ws connect", {"conn_id", conn_id.to_string()},
                  {"remote", endpoint_text(remote)});
      // Awaited here, so the slot stays in the map, and drain keeps counting the connection, until
      // the signaling code is done with it.
      co_await handle_socket(std::make_unique<BeastWsConnection<Stream>>(ws, remote, tls_), router_->shared(),
                             conn_id);
      co_return;
    }

    Reply reply = router_->respond(request);
    // During a stop the reply itself tells the client that the connection will close, and the loop
    // ends after it.
    bool keep_alive = request.keep_alive() && !stopping_;
    bool ok = co_await write_reply(*stream, request, reply, keep_alive);
    log_finished(reply, method, uri, started);
    if (!ok) co_return;
    if (!keep_alive) break;
  }
  co_await end_of_connection(*stream);
}

}  // namespace lumora::signaling::detail
