#pragma once
// The layer between a server's WebSocket stream and its socket (plain or TLS).
//
// Writes: it lets a writer send many text messages with one system call. The WebSocket layer's own
// writes (the upgrade answer, pongs, close frames) and the texts framed here share one queue, so
// their bytes stay in the order they were written. The queue goes to the socket once the server's
// loop has run what was ready (see io_thread.hpp): everything the room's members relayed to this
// peer meanwhile leaves with one write.
//
// Reads: it holds clients to the frame limit, which the WebSocket layer does not know: a larger
// frame is answered with a close frame (1009) and fails the read.
//
// Closing: once a close frame has gone out, the socket is torn down in the background within a
// bounded time, so that neither the reader nor the writer waits for a peer that never answers.
//
// Everything here is touched only from the connection's executor, which must run one handler at
// a time.

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_limit.hpp"
#include "io_thread.hpp"
#include "lumora/signaling/outbox.hpp"

namespace lumora::signaling::detail {

// The frames of one text message as the WebSocket layer sends them from a server: unmasked, and
// split into frames of at most `fragment` payload bytes (its automatic fragmentation, on by
// default). Bytes of small messages are appended to `out`; the payload of a larger message is
// referenced instead of copied, as `Splice`s: its bytes go out at offset `at` of `out`.
struct Splice {
  std::size_t at = 0;
  Text text;
  std::size_t begin = 0;
  std::size_t size = 0;
};
inline constexpr std::size_t kWsFragment = 4096;
void append_text_frames(std::string& out, std::vector<Splice>& splices, const Text& text,
                        std::size_t fragment = kWsFragment);

// The largest frame a client may send; the WebSocket layer bounds whole messages.
inline constexpr std::uint64_t kMaxWsFrame = std::uint64_t{16} << 20;
// From the moment a close frame is queued until the socket is closed, at most.
inline constexpr std::chrono::seconds kWsCloseTimeout{5};
// The WebSocket layer's own output (pongs, close frames) waits while more than this is queued for
// the socket: what a writer of texts leaves there at most, its batch on top of what it waited for
// (see ws.hpp).
inline constexpr std::size_t kMaxPendingControl = std::size_t{512} << 10;
// The close frame "message too big" (1009), as a server sends it.
inline constexpr std::string_view kCloseTooBig{"\x88\x02\x03\xf1", 4};

template <class Next>
class BatchingStream {
  struct State final : IdleTask, std::enable_shared_from_this<State> {
    template <class... Args>
    explicit State(Args&&... args)
        : next(std::forward<Args>(args)...),
          drained(next.get_executor(), boost::asio::steady_timer::time_point::max()),
          close_deadline(next.get_executor()) {}

    void on_idle() override {
      scheduled = false;
      start();
    }

    // Bytes not yet handed to the socket.
    std::size_t pending() const {
      std::size_t n = queued.size() + sending.size();
      for (const auto& splice : queued_splices) n += splice.size;
      for (const auto& splice : sending_splices) n += splice.size;
      return n;
    }

    void schedule() {
      if (scheduled || writing || error) return;
      scheduled = true;
      run_when_idle(this->shared_from_this(), next.get_executor());
    }

    void start() {
      if (writing || error || queued.empty()) return;
      writing = true;
      std::swap(queued, sending);
      std::swap(queued_splices, sending_splices);
      queued.clear();
      queued_splices.clear();
      buffers.clear();
      std::size_t at = 0;
      for (const Splice& splice : sending_splices) {
        if (splice.at > at) buffers.emplace_back(sending.data() + at, splice.at - at);
        buffers.emplace_back(splice.text->data() + splice.begin, splice.size);
        at = splice.at;
      }
      if (sending.size() > at) buffers.emplace_back(sending.data() + at, sending.size() - at);
      boost::asio::async_write(next, buffers,
                               [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                                 self->writing = false;
                                 self->sending.clear();
                                 self->sending_splices.clear();
                                 if (ec) {
                                   self->error = ec;
                                   self->queued.clear();
                                   self->queued_splices.clear();
                                 }
                                 self->schedule();
                                 self->drained.cancel();
                               });
    }

    // Once a close frame is queued: the socket is closed when the queue has gone out and the
    // peer has closed its side too, or when the time is up, whichever comes first.
    void tear_down() {
      if (tearing_down) return;
      tearing_down = true;
      close_deadline.expires_after(kWsCloseTimeout);
      close_deadline.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
        if (!ec) boost::beast::close_socket(boost::beast::get_lowest_layer(self->next));
      });
      after_drained(this->shared_from_this(), 0, [self = this->shared_from_this()] {
        if constexpr (requires { self->next.next_layer(); }) {
          // TLS: close_notify both ways first.
          using boost::beast::websocket::async_teardown;
          async_teardown(boost::beast::role_type::server, self->next,
                         [self](boost::system::error_code) { self->discard_until_end(); });
        } else {
          boost::system::error_code ignored;
          self->socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
          self->discard_until_end();
        }
      });
    }

    // What the peer still sends is read and dropped until it closes: closing a socket with unread
    // bytes would reset the connection, and the peer could lose the close frame.
    void discard_until_end() {
      if (!discard) discard = std::make_unique<std::array<char, 4096>>();
      socket().async_read_some(boost::asio::buffer(*discard),
                               [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                                 if (!ec) return self->discard_until_end();
                                 boost::beast::close_socket(boost::beast::get_lowest_layer(self->next));
                                 self->close_deadline.cancel();
                               });
    }

    auto& socket() { return boost::beast::get_lowest_layer(next).socket(); }

    // A frame over the limit: the close frame goes out, nothing after it.
    void refuse_frame() {
      frame_refused = true;
      queued.append(kCloseTooBig);
      closed_for_writes = true;
      schedule();
      tear_down();
    }

    Next next;
    std::string queued;
    std::vector<Splice> queued_splices;
    std::string sending;
    std::vector<Splice> sending_splices;
    std::vector<boost::asio::const_buffer> buffers;
    bool writing = false;
    bool scheduled = false;
    boost::system::error_code error;  // of the first failed write; every later write fails with it
    // Never expires; cancelled whenever a write to the socket ends, which wakes every task waiting
    // for the queue to shrink.
    boost::asio::steady_timer drained;
    FrameLimit frames{kMaxWsFrame};
    bool frame_refused = false;
    bool closed_for_writes = false;
    bool tearing_down = false;
    boost::asio::steady_timer close_deadline;
    std::unique_ptr<std::array<char, 4096>> discard;
  };

  // Runs `then` on the executor once at most `limit` bytes wait for the socket, or a write failed.
  template <class Then>
  static void after_drained(const std::shared_ptr<State>& state, std::size_t limit, Then then) {
    if (state->error || state->pending() <= limit) {
      boost::asio::post(state->next.get_executor(), std::move(then));
      return;
    }
    state->drained.async_wait([state, limit, then = std::move(then)](boost::system::error_code) mutable {
      after_drained(state, limit, std::move(then));
    });
  }

 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit BatchingStream(Args&&... args) : state_(std::make_shared<State>(std::forward<Args>(args)...)) {}

  executor_type get_executor() noexcept { return state_->next.get_executor(); }
  Next& next_layer() noexcept { return state_->next; }
  const Next& next_layer() const noexcept { return state_->next; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                                   std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (state->frame_refused)
              return self.complete(boost::beast::websocket::error::message_too_big, 0);
            state->next.async_read_some(buffers, std::move(self));
            return;
          }
          if (!ec && !feed_frames(state->frames, buffers, n)) {
            state->refuse_frame();
            ec = boost::beast::websocket::error::message_too_big;
          }
          self.complete(ec, n);
        },
        token, state_->next);
  }

  // Takes all of `buffers` into the queue at once, and completes once at most `kMaxPendingControl`
  // bytes wait for the socket; fails only once a write to the socket failed. The WebSocket layer
  // answers a ping from within its read and reads on only after that write: a peer that pings
  // without reading thus stops being read instead of piling up pongs.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, const Buffers& buffers) {
          boost::system::error_code ec = state->error;
          if (!ec && state->closed_for_writes) ec = boost::beast::websocket::error::closed;
          if (ec) {
            boost::asio::post(state->next.get_executor(),
                              boost::asio::append(std::move(handler), ec, std::size_t{0}));
            return;
          }
          std::size_t n = boost::asio::buffer_size(buffers);
          std::size_t at = state->queued.size();
          state->queued.resize(at + n);
          boost::asio::buffer_copy(boost::asio::buffer(state->queued.data() + at, n), buffers);
          state->schedule();
          after_drained(state, kMaxPendingControl, [state, n, handler = std::move(handler)]() mutable {
            boost::system::error_code ec = state->error;
            boost::asio::dispatch(boost::asio::append(std::move(handler), ec, ec ? std::size_t{0} : n));
          });
        },
        token, buffers);
  }

  // Queues the frames of one text message; false once a write to the socket has failed.
  bool write_text(const Text& text) {
    if (state_->error || state_->closed_for_writes) return false;
    append_text_frames(state_->queued, state_->queued_splices, text);
    state_->schedule();
    return true;
  }

  // Until at most `limit` bytes wait for the socket; the error of the first failed write.
  boost::asio::awaitable<boost::system::error_code> drain(std::size_t limit) {
    auto state = state_;
    while (!state->error && state->pending() > limit) {
      boost::system::error_code ignored;
      co_await state->drained.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_return state->error;
  }

  // The WebSocket layer tears the connection down after its close frame: that runs in the
  // background, bounded, and the caller goes on at once, so that a peer which answers neither the
  // close frame nor the end of the stream holds up nothing.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, BatchingStream& stream, Handler&& handler) {
    auto state = stream.state_;
    state->tear_down();
    boost::asio::post(state->next.get_executor(),
                      boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
  }

 private:
  // The first `n` bytes that a read placed into `buffers`.
  template <class Buffers>
  static bool feed_frames(FrameLimit& frames, const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer buffer = *it;
      std::size_t size = std::min(n, buffer.size());
      if (!frames.feed({static_cast<const std::uint8_t*>(buffer.data()), size})) return false;
      n -= size;
    }
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace lumora::signaling::detail
