/*
 * Implements the bounded inbox and a WebSocket connection on Boost.Beast. Connecting creates a
 * strand, then runs name lookup, TCP, optional TLS and the upgrade on it under one deadline.
 * Afterwards the read loop fills the inbox, while writes and the close hop onto the same strand,
 * so the flags they share need no lock. Those flags tell each operation whether the peer, a time
 * limit or this side ended the stream. The inbox has its own mutex because its consumer may sit on
 * another thread.
 */
#include "lumora/ws_client/client.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>

#include "lumora/core/async_channel.hpp"

namespace lumora::ws_client {

// --- Inbox ----------------------------------------------------------------------------------------

std::optional<Received> Inbox::pop_locked(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return std::nullopt;
  Received item = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= item.text.size();
  // The waker is copied under the mutex and called after the unlock, so it may use the inbox
  // without deadlock, and the reader clearing its waker meanwhile cannot destroy it during the
  // call.
  std::shared_ptr<Waker> room = room_waker_;
  lock.unlock();
  if (room) room->wake();
  return item;
}

std::optional<Received> Inbox::try_recv() {
  std::unique_lock lock(mutex_);
  return pop_locked(lock);
}

std::optional<Received> Inbox::recv_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // Testing finished_ as well makes a call after the end was taken return empty at once instead of
  // sleeping for the whole timeout.
  cv_.wait_for(lock, timeout, [&] { return finished_ || !queue_.empty(); });
  return pop_locked(lock);
}

void Inbox::set_waker(std::shared_ptr<Waker> waker) {
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    // Read under the same lock that stores the waker: an earlier item is reported here, a later
    // one finds the new waker, and none falls between.
    ready = finished_ || !queue_.empty();
  }
  if (waker && ready) waker->wake();
}

bool Inbox::drained() const {
  std::lock_guard lock(mutex_);
  return finished_ && queue_.empty();
}

bool Inbox::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::size_t Inbox::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool Inbox::has_room() const {
  std::lock_guard lock(mutex_);
  // An empty queue takes a message of any size. The limits are tested before a read, so one
  // message can overshoot them: with the defaults, a queue one byte short of 1 MiB still admits a
  // text of up to 4 MiB.
  return queue_.empty() || (queue_.size() < max_messages_ && bytes_ < max_bytes_);
}

void Inbox::set_room_waker(std::shared_ptr<Waker> waker) {
  std::lock_guard lock(mutex_);
  room_waker_ = std::move(waker);
}

void Inbox::push(Received item) {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    bytes_ += item.text.size();
    queue_.push_back(std::move(item));
    waker = waker_;
  }
  cv_.notify_one();
  if (waker) waker->wake();
}

void Inbox::finish(boost::system::error_code end) {
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // The end goes behind the waiting texts and ignores the limits. Its text is empty, so popping
    // it takes nothing off bytes_.
    queue_.push_back(Received{{}, end});
    finished_ = true;
    waker = waker_;
  }
  // Every waiter has to wake: one takes the end item, and the others return empty because
  // finished_ stays set.
  cv_.notify_all();
  if (waker) waker->wake();
}

// --- Connection -----------------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// Awaits `op` run on `strand`, passing the caller's cancellation on. Asio's own forwarding (a
// co_spawn awaited with a cancellation slot) posts the emit to the strand with a pointer into its
// handler, which is gone when the operation has finished in between: a stop that raced a connect
// crashed that way. Here the emit is posted with a weak reference and made on the strand, where
// co_spawn's handler runs it at once.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> op) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    outer.assign(
        [strand, weak = std::weak_ptr<asio::cancellation_signal>(signal)](asio::cancellation_type type) {
          asio::post(strand, [weak, type] {
            if (auto alive = weak.lock()) alive->emit(type);
          });
        });
  }
  // Unhooks the handler however the coroutine is left, by return or by exception, so that the
  // caller's slot does not keep it after the operation.
  struct Clear {
    asio::cancellation_slot slot;
    ~Clear() {
      if (slot.is_connected()) slot.clear();
    }
  } clear{outer};
  co_return co_await asio::co_spawn(strand, std::move(op),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Errors come back as values in a tuple instead of being thrown, so each step can turn them into
// its own result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Keep-alive probes find a peer that vanished while the line is quiet; the user time-out ends a
// connection whose sent data stays unacknowledged, also while Beast's timer rests.
void keep_alive(tcp::socket& socket, std::chrono::nanoseconds idle, std::chrono::nanoseconds send) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  auto seconds = [](std::chrono::nanoseconds d) {
    return static_cast<int>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  };
  // With an idle limit of 30 s the first probe goes out after 15 s and three follow 5 s apart, so
  // a dead peer is noticed at about 30 s. Short limits are raised to one second, as the kernel
  // refuses zero.
  int probe_after = seconds(idle / 2), interval = seconds(idle / 6), count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &probe_after, sizeof probe_after);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // The longer limit is used, so the kernel does not cut a connection before either of the two has
  // passed: 10 s and 30 s give 30000 ms.
  auto user_ms = static_cast<unsigned>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(std::max(send, idle)).count()));
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_ms, sizeof user_ms);
}

// The name lookup runs in a state of its own: a lookup that hangs inside the system resolver is
// left to finish there while the connect reports its time-out.
struct Lookup {
  // Both objects use the strand, so the resolver's handler and the waiting coroutine never touch
  // these fields at the same time. The timer serves as an event: it expires at the deadline or is
  // cancelled when the result is in.
  explicit Lookup(Strand strand) : resolver(strand), wake(strand) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  bool done = false;
  error_code ec;
  tcp::resolver::results_type results;
};

// Next is the layer under the WebSocket: a bare TCP stream, or a TLS stream around one.
template <class Next>
class Impl final : public Connection, public std::enable_shared_from_this<Impl<Next>> {
 public:
  template <class... Args>
  Impl(Strand strand, std::optional<TlsPolicy> tls, Limits limits, Args&&... args)
      : strand_(strand), tls_(std::move(tls)), limits_(limits), ws_(strand, std::forward<Args>(args)...) {}

  asio::awaitable<lumora::expected<void, ConnectError>> open(Target target) {
    const auto deadline = Clock::now() + limits_.connect;
    auto timeout = [] { return lumora::unexpected(ConnectError{beast::error::timeout, std::nullopt}); };

    auto lookup = std::make_shared<Lookup>(strand_);
    lookup->wake.expires_at(deadline);
    lookup->resolver.async_resolve(
        target.host, target.port,
        asio::bind_executor(strand_, [lookup](error_code ec, tcp::resolver::results_type results) {
          // The handler owns a share of the lookup, so it may run long after open has given up and
          // returned.
          lookup->done = true;
          lookup->ec = ec;
          lookup->results = std::move(results);
          lookup->wake.cancel();
        }));
    // No handler can run between this test and the start of the wait, since both are on the
    // strand; a cancel made before the wait began would be lost. The wait's own result is ignored
    // because done tells the outcome.
    if (!lookup->done) co_await lookup->wake.async_wait(use_tuple);
    if (!lookup->done) {
      lookup->resolver.cancel();
      co_return timeout();
    }
    if (lookup->ec) co_return lumora::unexpected(ConnectError{lookup->ec, std::nullopt});

    auto& lowest = beast::get_lowest_layer(ws_);
    // The deadline is absolute and shared by all steps: a lookup that took 4 s of 10 s leaves 6 s
    // for TCP, TLS and the upgrade together.
    lowest.expires_at(deadline);
    auto [cec, endpoint] = co_await lowest.async_connect(lookup->results, use_tuple);
    if (cec) co_return lumora::unexpected(ConnectError{cec, std::nullopt});
    keep_alive(lowest.socket(), limits_.idle, limits_.send);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& stream = ws_.next_layer();
      // Server name indication carries host names only, so address literals are left out.
      if (!is_ip_literal(target.host) &&
          !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
        co_return lumora::unexpected(ConnectError{{}, fmt::format("TLS server name {}", target.host)});
      // Set on this stream and not on the context, which other connections may share.
      if (tls_->check_host_name) stream.set_verify_callback(ssl::host_name_verification(target.host));
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
      if (hec) {
        std::optional<std::string> refused;
        // Asked here because the handle belongs to this stream. A time-out is no verdict on the
        // certificate, so it brings no refusal text.
        if (hec != beast::error::timeout && tls_->refusal) refused = tls_->refusal(stream.native_handle());
        co_return lumora::unexpected(ConnectError{hec, std::move(refused)});
      }
    }
    ws_.read_message_max(limits_.max_message);
    auto [wec] = co_await ws_.async_handshake(target.host_header, target.path, use_tuple);
    if (wec) co_return lumora::unexpected(ConnectError{wec, std::nullopt});
    // The deadline of the TCP layer must go before the WebSocket's own timers take over; otherwise
    // it would still cut off a healthy connection.
    lowest.expires_never();
    ws_.set_option(running_timeout());
    co_return lumora::expected<void, ConnectError>();
  }

  std::shared_ptr<Inbox> start_reader(bool keep_text) override {
    auto inbox = std::make_shared<Inbox>(limits_.inbox_messages, limits_.inbox_bytes);
    // The loop owns a share of the connection. Dropping the caller's pointer therefore does not
    // end it while the peer keeps answering pings; close or abort does.
    asio::co_spawn(strand_, read_loop(this->shared_from_this(), inbox, keep_text), asio::detached);
    return inbox;
  }

  asio::awaitable<SendOutcome> send_text(std::string text) override {
    co_return co_await on_strand(strand_, write_on_strand(this->shared_from_this(), std::move(text)));
  }

  asio::awaitable<void> close(std::optional<std::uint16_t> code,
                              std::chrono::nanoseconds reply_limit) override {
    co_await on_strand(strand_, close_on_strand(this->shared_from_this(), code, reply_limit));
  }

  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->shutdown_socket(); });
  }

 private:
  websocket::stream_base::timeout running_timeout() const {
    websocket::stream_base::timeout t{};
    // Beast applies this limit to the closing handshake too, so a close may end before a longer
    // reply limit has passed.
    t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.connect);
    t.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.idle);
    t.keep_alive_pings = true;
    return t;
  }

  void rest_idle_watch() {
    auto t = running_timeout();
    t.idle_timeout = websocket::stream_base::none();
    ws_.set_option(t);
  }

  // Coroutines that run on the strand take what they need as parameters: lambda coroutines with
  // captures are miscompiled by GCC 12.
  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self, std::shared_ptr<Inbox> inbox,
                                         bool keep_text) {
    auto room = std::make_shared<Notify>(self->strand_);
    inbox->set_room_waker(room);
    self->room_ = room;
    beast::flat_buffer buffer;
    for (;;) {
      if (!inbox->has_room()) {
        self->rest_idle_watch();
        // A wake only means that something was taken. With 10 bytes and then 2 MiB queued under a
        // 1 MiB limit, taking the 10 bytes still leaves no room.
        while (!inbox->has_room() && !self->stopped_) {
          if (!co_await room->wait()) break;
        }
        // No read is pending here that could fail, so the loop has to report the shutdown itself.
        if (self->stopped_) {
          self->end(inbox, self->timed_out_ ? error_code(beast::error::timeout)
                                            : error_code(asio::error::operation_aborted));
          co_return;
        }
        self->ws_.set_option(self->running_timeout());
      }
      auto [ec, n] = co_await self->ws_.async_read(buffer, use_tuple);
      if (ec) {
        self->end(inbox, self->timed_out_ ? error_code(beast::error::timeout) : ec);
        co_return;
      }
      // Binary messages are read and dropped. Unwanted texts are read too, because Beast handles
      // pings and close frames only while a read runs.
      if (keep_text && self->ws_.got_text())
        inbox->push(Received{beast::buffers_to_string(buffer.data()), {}});
      // The next read appends to the buffer, so without this the messages would run together.
      buffer.clear();
    }
  }

  void end(const std::shared_ptr<Inbox>& inbox, error_code ec) {
    // Recorded before the consumer hears of the end, so that later writes return it without
    // touching the stream.
    end_ = ec;
    inbox->set_room_waker(nullptr);
    room_.reset();
    inbox->finish(ec);
  }

  static asio::awaitable<SendOutcome> write_on_strand(std::shared_ptr<Impl> self, std::string text) {
    if (self->end_) co_return SendOutcome{*self->end_, true};
    // Cancelling the timer cannot recall a handler that is already queued. The shared flag, which
    // outlives this coroutine, stops such a handler from shutting down a healthy socket.
    auto done = std::make_shared<bool>(false);
    asio::steady_timer watchdog(self->strand_);
    watchdog.expires_after(self->limits_.send);
    watchdog.async_wait([self, done](error_code ec) {
      if (ec || *done) return;
      // Set before the shutdown, which makes both the write and the pending read fail; each then
      // reports the time-out instead of the socket error.
      self->timed_out_ = true;
      self->shutdown_socket();
    });
    self->ws_.text(true);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), use_tuple);
    *done = true;
    watchdog.cancel();
    if (!ec) co_return SendOutcome{};
    // Tested before end_: after the watchdog's shutdown the reader may have recorded an end as
    // well, and the time-out would pass for the peer's doing.
    if (self->timed_out_) co_return SendOutcome{beast::error::timeout, false};
    // The reader may have seen the peer end the stream while this write was on its way: Beast then
    // aborts the write, and the end is the news.
    if (self->end_) co_return SendOutcome{*self->end_, true};
    // The same before the reader heard of it: Beast is already tearing the stream down after the
    // peer's close frame or the end of its bytes.
    if (ec == asio::error::operation_aborted && !self->stopped_) {
      if (self->ws_.reason().code != websocket::close_code::none)
        co_return SendOutcome{websocket::error::closed, true};
      co_return SendOutcome{ec, true};
    }
    co_return SendOutcome{ec, false};
  }

  static asio::awaitable<void> close_on_strand(std::shared_ptr<Impl> self, std::optional<std::uint16_t> code,
                                               std::chrono::nanoseconds reply_limit) {
    if (!self->end_) {
      auto done = std::make_shared<bool>(false);
      asio::steady_timer timer(self->strand_);
      timer.expires_after(reply_limit);
      timer.async_wait([self, done](error_code ec) {
        // Closing the socket makes the pending close return, which is how the reply limit takes
        // effect.
        if (!ec && !*done) self->shutdown_socket();
      });
      websocket::close_reason reason;
      if (code) reason.code = *code;
      co_await self->ws_.async_close(reason, use_tuple);
      *done = true;
      timer.cancel();
    }
    // Needed after a clean close as well: it releases a reader that is waiting for room in the
    // inbox.
    self->shutdown_socket();
  }

  void shutdown_socket() {
    // Set before the wake, as the resting reader checks it to tell a shutdown from new room.
    // Repeated calls are harmless, since errors are ignored.
    stopped_ = true;
    if (room_) room_->cancel();
    auto& lowest = beast::get_lowest_layer(ws_);
    error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
  }

  Strand strand_;
  // Kept for the stream's TLS context.
  std::optional<TlsPolicy> tls_;
  Limits limits_;
  // Declared after tls_, so it is destroyed first, while the TLS context still exists.
  websocket::stream<Next> ws_;
  // Read and written on the strand only.
  std::optional<error_code> end_;
  std::shared_ptr<Notify> room_;
  // Set only by the send watchdog, whereas stopped_ is set by each shutdown from this side.
  bool timed_out_ = false;
  bool stopped_ = false;
};

template <class I>
asio::awaitable<lumora::expected<std::shared_ptr<Connection>, ConnectError>> open_on_strand(
    std::shared_ptr<I> impl, Strand strand, Target target) {
  auto opened = co_await on_strand(strand, impl->open(std::move(target)));
  if (!opened) {
    // A failed step may leave the socket open. The posted shutdown holds its own share of impl
    // until it has run.
    impl->abort();
    co_return lumora::unexpected(std::move(opened.error()));
  }
  co_return std::shared_ptr<Connection>(std::move(impl));
}

}  // namespace

asio::awaitable<lumora::expected<std::shared_ptr<Connection>, ConnectError>> Connection::connect(
    Target target, std::optional<TlsPolicy> tls, Limits limits) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  if (tls) {
    // Taken before tls is moved: the move hands over the shared pointer, but the context stays
    // where it is, so the reference remains valid.
    auto& context = *tls->context;
    auto impl =
        std::make_shared<Impl<beast::ssl_stream<beast::tcp_stream>>>(strand, std::move(tls), limits, context);
    co_return co_await open_on_strand(std::move(impl), strand, std::move(target));
  }
  auto impl = std::make_shared<Impl<beast::tcp_stream>>(strand, std::nullopt, limits);
  co_return co_await open_on_strand(std::move(impl), strand, std::move(target));
}

}  // namespace lumora::ws_client
