/*
 * Pairs two TCP clients of opposite roles by the room in their tokens and forwards bytes between
 * them both ways. Each accepted connection runs `handle` on its own strand: it reads a one-line
 * hello, verifies the token and looks the room up in `pending`. The first client registers there
 * and waits; the second takes the entry out, is acknowledged and passes its socket through
 * `Handover` to the first one's coroutine, which runs `pump` for both. The coroutines keep `State`
 * alive by shared_ptr. Stopping closes only the acceptor, so it does not cut pairs that are
 * already running.
 */
#include "lumora/signaling/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lumora/core/ack_watch.hpp"
#include "lumora/core/debug_text.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/core/text.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/signaling/server.hpp"

namespace lumora::signaling {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using protocol::Role;

namespace {

constexpr auto kRelayTarget = "lumora_signaling::relay";
// Errors come back as the first tuple element instead of being thrown, so each call site decides
// what a failure means.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 65'536;
constexpr auto kShutdownWait = 3s;
// Keeps a very short idle limit from turning its check into a busy loop.
constexpr auto kMinTick = 50ms;
// A side that acknowledges nothing of what waits for it for this long ends the run, as the
// desktop's own transport ends a direct receiver that stopped reading: the other side is free for
// its next partner at once, rather than after the idle limit.
constexpr auto kWriteStall = 5s;

// The waiting connection's end of the socket hand-over: the joiner puts its socket here, or gives
// up; the waiter closes it when it stops waiting, after which a late socket is handed back. Held by
// shared_ptr on both sides: a wake-up still queued when the waiter has gone keeps it alive.
struct Handover : std::enable_shared_from_this<Handover> {
  explicit Handover(asio::any_io_executor executor) : wake(std::move(executor)) {}

  // The socket comes back when the waiter is gone.
  std::optional<tcp::socket> give(tcp::socket socket) {
    // The waiter sets `closed` under this same mutex when it decides to stop, so the socket ends
    // up with exactly one side: stored here for the waiter, or returned to the joiner.
    std::lock_guard lock(mutex);
    if (closed) return std::optional<tcp::socket>(std::move(socket));
    arrived.emplace(std::move(socket));
    notify();
    return std::nullopt;
  }
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    notify();
  }
  // Posted to the waiter's strand, not called directly. The waiter goes from its check of the
  // flags to its wait without leaving that strand, so a change it has just missed cancels a wait
  // that is already registered. A cancel that comes too early does no harm, because the next check
  // sees the flags.
  void notify() {
    asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }

  std::mutex mutex;
  std::optional<tcp::socket> arrived;
  bool cancelled = false;
  bool closed = false;
  asio::steady_timer wake;
};

// `id` is drawn afresh for each connection, so a connection can tell its own entry from a later
// one under the same room.
struct Waiting {
  Role role{};
  Uuid id;
  std::shared_ptr<Handover> handover;
};

struct Transferred {
  std::uint64_t pc_to_tv = 0;
  std::uint64_t tv_to_pc = 0;
};

// Nothing past the line feed is taken: what follows the hello stays in the socket for the stream.
// What has arrived is peeked at and only the bytes up to the line feed are consumed, so a hello
// that came in one segment costs two reads, not a scheduler round trip per byte: those used up the
// handshake limit on a loaded machine.
asio::awaitable<Result<std::string>> read_line(tcp::socket& socket, std::size_t limit) {
  // The length check at the end of each round keeps `line` within `limit`, so at least one byte is
  // asked for in the next. With a limit of 10 and 4 bytes already read, that is min(11, 7) = 7.
  std::string line;
  std::vector<char> chunk(limit + 1);
  while (true) {
    // At most one byte beyond the limit is looked at: it is enough to tell that the line is too long.
    auto want = std::min(chunk.size(), limit + 1 - line.size());
    auto [ec, n] =
        co_await socket.async_receive(asio::buffer(chunk.data(), want), tcp::socket::message_peek, kTuple);
    if (ec == asio::error::eof) co_return fail("соединение закрыто до конца рукопожатия");
    if (ec) co_return fail("{}", ec.message());
    // If the peek shows "abc", a line feed and "XY", `end` is at 3 and `take` is 4: "abc" is
    // appended and "XY" stays in the socket. Without a line feed everything seen is consumed,
    // since the next peek would otherwise return the same bytes at once.
    auto end = std::find(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), '\n');
    bool complete = end != chunk.begin() + static_cast<std::ptrdiff_t>(n);
    auto take = static_cast<std::size_t>(end - chunk.begin()) + (complete ? 1 : 0);
    auto [rec, taken] = co_await asio::async_read(socket, asio::buffer(chunk.data(), take), kTuple);
    if (rec == asio::error::eof) co_return fail("соединение закрыто до конца рукопожатия");
    if (rec) co_return fail("{}", rec.message());
    line.append(chunk.data(), complete ? take - 1 : take);
    // The line feed is not counted, so a line of exactly `limit` bytes still passes.
    if (line.size() > limit) co_return fail("рукопожатие длиннее {} байт", limit);
    if (complete) {
      if (!is_utf8(line)) co_return fail("рукопожатие не в UTF-8");
      co_return line;
    }
  }
}

// `line` lives in the coroutine frame, which keeps the buffer valid until the write has ended.
asio::awaitable<bool> write_line(tcp::socket& socket, const RelayAck& ack) {
  std::string line = ack.line();
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), kTuple);
  co_return !ec;
}

}  // namespace

std::string RelayAck::line() const {
  std::string out = json::to_json(*this);
  out.push_back('\n');
  return out;
}

// State shared by the accept loop and the connection coroutines, which can outlive the `Relay`
// that started them. Only `pending` needs the mutex; the acceptor is used on its own strand, and
// the flags are atomic.
struct Relay::State : std::enable_shared_from_this<Relay::State> {
  State(RelayConfig c, std::shared_ptr<const TokenIssuer> t, std::shared_ptr<Metrics> m)
      : config(std::move(c)),
        tokens(std::move(t)),
        metrics(std::move(m)),
        acceptor(asio::make_strand(runtime::executor())) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<Result<void>> handle(tcp::socket socket, std::string peer);
  asio::awaitable<Result<void>> refuse(tcp::socket& socket, std::string_view code);
  asio::awaitable<Result<void>> wait_for_partner(tcp::socket socket, const std::string& room, Role role,
                                                 Uuid id, std::shared_ptr<Handover> handover, bool acked);
  asio::awaitable<Transferred> pump(tcp::socket& pc, tcp::socket& tv, const std::string& room);
  // The id is compared because a partner may have taken the entry out and another client
  // registered under the same room since then.
  void remove_own(const std::string& room, const Uuid& id) {
    std::lock_guard lock(mutex);
    if (auto it = pending.find(room); it != pending.end() && it->second.id == id) pending.erase(it);
  }
  // The flag is set before the close, so that the accept loop, woken by the close, sees it and
  // leaves instead of logging an error. The close is posted because the acceptor must not be
  // touched while its strand is using it.
  void stop() {
    stopping = true;
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
    });
  }

  RelayConfig config;
  std::shared_ptr<const TokenIssuer> tokens;
  std::shared_ptr<Metrics> metrics;
  tcp::acceptor acceptor;
  std::mutex mutex;
  // At most one waiting client per room; the entry goes as soon as a partner takes it.
  std::unordered_map<std::string, Waiting> pending;
  std::atomic<bool> stopping{false};
  std::atomic<bool> accept_done{false};
};

// Each step runs only if the one before succeeded, and the first error is returned. The address is
// read back after binding, so a configured port 0 shows up as the port the system chose.
Result<Relay> Relay::start(const RelayConfig& config, std::shared_ptr<const TokenIssuer> tokens,
                           std::shared_ptr<Metrics> metrics) {
  auto state = std::make_shared<State>(config, std::move(tokens), std::move(metrics));
  boost::system::error_code ec;
  state->acceptor.open(config.bind.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(config.bind, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("{}", ec.message());
  auto addr = state->acceptor.local_endpoint(ec);
  if (ec) return fail("{}", ec.message());
  LUMORA_INFO(kRelayTarget, "es-stream relay слушает", {"local_addr", endpoint_text(addr)});
  asio::co_spawn(state->acceptor.get_executor(), state->accept_loop(), asio::detached);
  Relay relay;
  relay.addr_ = addr;
  relay.state_ = std::move(state);
  return relay;
}

// Waits for the accept loop only, not for open connections: it looks every 20 ms and gives up
// after 3 s, that is 150 rounds. A relay that was moved from has no state and returns at once.
asio::awaitable<void> Relay::shutdown(Relay relay) {
  auto state = std::move(relay.state_);
  if (!state) co_return;
  state->stop();
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (auto waited = 0ms; !state->accept_done && waited < kShutdownWait; waited += 20ms) {
    poll.expires_after(20ms);
    co_await poll.async_wait(kTuple);
  }
}

Relay::Relay(Relay&&) noexcept = default;
// The replaced relay must be stopped here: its accept loop holds its own reference to the state,
// so dropping ours would not end it.
Relay& Relay::operator=(Relay&& other) noexcept {
  if (this != &other) {
    if (state_) state_->stop();
    addr_ = other.addr_;
    state_ = std::move(other.state_);
  }
  return *this;
}
Relay::~Relay() {
  if (state_) state_->stop();
}

asio::awaitable<void> Relay::State::accept_loop() {
  auto self = shared_from_this();
  while (!stopping) {
    // Every connection gets a strand of its own, so its coroutine and timers never run
    // concurrently with each other while different connections can use several threads.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(runtime::executor()), kTuple);
    if (stopping) break;
    if (ec) {
      LUMORA_WARN(kRelayTarget, "relay accept", {"error", ec.message()});
      // Out of descriptors and the like: retry shortly instead of spinning on the error.
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // With an error code, a peer that has already left gives an empty endpoint instead of an
    // exception that would end the accept loop.
    auto remote = socket.remote_endpoint(ignored);
    std::string peer = endpoint_text(remote);
    auto executor = socket.get_executor();
    // The completion handler holds `self`, which keeps the state alive even before `handle` has
    // run far enough to take its own reference.
    asio::co_spawn(executor, handle(std::move(socket), peer),
                   [self, peer](std::exception_ptr error, Result<void> result) {
                     if (error) return;
                     if (!result)
                       LUMORA_DEBUG(kRelayTarget, "relay соединение закрыто", {"peer", peer},
                                    {"error", result.error().to_string()});
                   });
  }
  accept_done = true;
}

// Counts the refusal, sends its code and returns the failure, so that callers can end with it
// directly. Whether the write succeeded does not matter, as the connection ends either way.
asio::awaitable<Result<void>> Relay::State::refuse(tcp::socket& socket, std::string_view code) {
  metrics->es_relay_rejected.fetch_add(1, std::memory_order_relaxed);
  co_await write_line(socket, RelayAck::refused(std::string(code)));
  co_return fail("отказ: {}", code);
}

asio::awaitable<Result<void>> Relay::State::handle(tcp::socket socket, std::string peer) {
  auto self = shared_from_this();
  asio::steady_timer deadline(socket.get_executor(), config.handshake_timeout);
  // Whichever ends first cancels the other: index 0 is the line or its error, index 1 the
  // deadline. The socket stays open after a timeout, so the refusal can still be written; such a
  // connection counts both as a timeout and as rejected.
  auto read = co_await (read_line(socket, Relay::kMaxHello) || deadline.async_wait(asio::use_awaitable));
  if (read.index() == 1) {
    metrics->es_relay_timeouts.fetch_add(1, std::memory_order_relaxed);
    co_return co_await refuse(socket, "handshake-timeout");
  }
  auto& line = std::get<0>(read);
  // A closed connection, an overlong line or invalid UTF-8 is counted but gets no answer.
  if (!line) {
    metrics->es_relay_rejected.fetch_add(1, std::memory_order_relaxed);
    co_return unexpected(std::move(line.error()));
  }
  auto hello = decode_hello(*line);
  if (!hello) {
    LUMORA_DEBUG(kRelayTarget, "нечитаемое рукопожатие relay", {"peer", peer},
                 {"error", hello.error().to_string()});
    co_return co_await refuse(socket, "bad-handshake");
  }
  if (hello->v != 1) co_return co_await refuse(socket, "unsupported-version");
  auto claims = tokens->verify(hello->token);
  if (!claims) {
    LUMORA_WARN(kRelayTarget, "relay: токен отвергнут", {"peer", peer},
                {"error", claims.error().to_string()});
    co_return co_await refuse(socket, "invalid-token");
  }
  if (claims->role != hello->role) co_return co_await refuse(socket, "role-mismatch");

  const std::string& room = claims->room;
  Role role = claims->role;
  Uuid id = Uuid::new_v4();
  // Registered in `pending` before the ack is written, so a fast partner may deliver its socket
  // during that write; it then waits in `arrived` until the first check.
  auto mine = std::make_shared<Handover>(socket.get_executor());
  std::shared_ptr<Handover> theirs;
  bool taken = false;
  {
    std::lock_guard lock(mutex);
    // Lookup and change happen under one lock: of two clients arriving together, one registers and
    // the other finds it. Taking the entry out makes this joiner the only one that can reach the
    // waiter. Refusals are written after the lock is released, since a coroutine must not suspend
    // while holding it.
    if (auto it = pending.find(room); it == pending.end()) {
      pending.emplace(room, Waiting{role, id, mine});
    } else if (it->second.role == role) {
      taken = true;
    } else {
      theirs = std::move(it->second.handover);
      pending.erase(it);
    }
  }
  if (taken) co_return co_await refuse(socket, "role-taken");

  if (!theirs) {
    if (!co_await write_line(socket, RelayAck{true, false, std::nullopt})) {
      // Gone at once, so that the role is not reported as taken for a client that left.
      remove_own(room, id);
      co_return fail("ack not written");
    }
    // `room` refers into `claims` in this frame, so the call has to be awaited here and not
    // spawned on its own.
    co_return co_await wait_for_partner(std::move(socket), room, role, id, std::move(mine), false);
  }

  // The ack goes out before the hand-over, because afterwards the socket belongs to the waiter,
  // which may start sending stream bytes on it. If the write fails, the waiter has to be told: it
  // is no longer in `pending` and would otherwise sit there until its own timeout.
  if (!co_await write_line(socket, RelayAck{true, true, std::nullopt})) {
    theirs->cancel();
    co_return fail("ack not written");
  }
  auto back = theirs->give(std::move(socket));
  if (!back) {
    LUMORA_INFO(kRelayTarget, "relay: пара собрана", {"room", room}, {"role", role});
    co_return Result<void>();
  }
  LUMORA_DEBUG(kRelayTarget, "партнёр исчез до передачи сокета", {"room", room});
  // The waiter gave up between the lookup and the hand-over, so this client takes its place and
  // waits. Another client may have registered in the meantime, and a room has only one entry.
  bool busy = false;
  {
    std::lock_guard lock(mutex);
    if (pending.contains(room))
      busy = true;
    else
      pending.emplace(room, Waiting{role, id, mine});
  }
  if (busy) co_return co_await refuse(*back, "room-busy");
  // Its client already holds the paired ack: it gets no second one.
  co_return co_await wait_for_partner(std::move(*back), room, role, id, std::move(mine), true);
}

// Waits for the partner's socket, a cancel or the timeout, then runs the whole stream in this
// coroutine. `acked` says that the client was already told it is paired.
asio::awaitable<Result<void>> Relay::State::wait_for_partner(tcp::socket socket, const std::string& room,
                                                             Role role, Uuid id,
                                                             std::shared_ptr<Handover> handover, bool acked) {
  auto self = shared_from_this();
  // Fixed once, so that early wake-ups do not extend the wait.
  auto until = std::chrono::steady_clock::now() + config.pair_timeout;
  std::optional<tcp::socket> partner;
  bool cancelled = false;
  while (true) {
    {
      std::lock_guard lock(handover->mutex);
      // Checked before the timeout, so a socket delivered at the last moment is still used.
      if (handover->arrived) {
        partner = std::move(handover->arrived);
        handover->closed = true;
        break;
      }
      if (handover->cancelled || std::chrono::steady_clock::now() >= until) {
        cancelled = handover->cancelled;
        handover->closed = true;
        break;
      }
    }
    // A cancel and the expiry both just lead back to the check above, which decides by the flags
    // and the clock, not by why the wait ended.
    handover->wake.expires_at(until);
    co_await handover->wake.async_wait(kTuple);
  }
  // Does nothing when a joiner has already taken the entry; after a timeout it frees the room for
  // the next client.
  remove_own(room, id);
  if (!partner && !cancelled) {
    metrics->es_relay_timeouts.fetch_add(1, std::memory_order_relaxed);
    co_await write_line(socket, RelayAck::refused("pair-timeout"));
    co_return fail("партнёр не подключился за {}", duration_text(config.pair_timeout));
  }
  if (!partner) co_return fail("партнёр отменил передачу");
  // Written before `pump` starts, so that the client reads its ack ahead of any stream byte. On
  // failure both sockets close as this coroutine ends.
  if (!acked && !co_await write_line(socket, RelayAck{true, true, std::nullopt}))
    co_return fail("ack not written");

  metrics->es_relay_pairs.fetch_add(1, std::memory_order_relaxed);
  metrics->es_relay_active.fetch_add(1, std::memory_order_relaxed);
  LUMORA_INFO(kRelayTarget, "relay: поток пошёл", {"room", room});
  // `pump` expects the pc side first, whichever of the two was waiting.
  auto result =
      role == Role::pc ? co_await pump(socket, *partner, room) : co_await pump(*partner, socket, room);
  metrics->es_relay_active.fetch_sub(1, std::memory_order_relaxed);
  LUMORA_INFO(kRelayTarget, "relay: поток закончился", {"room", room},
              {"result", debug::Record("Transferred")
                             .field("pc_to_tv", result.pc_to_tv)
                             .field("tv_to_pc", result.tv_to_pc)
                             .str()});
  co_return Result<void>();
}

// Runs one copy task per direction next to two watchers, for silence and for a side that accepts
// nothing, until both copies have ended or a watcher fires. Returns the bytes forwarded each way.
asio::awaitable<Transferred> Relay::State::pump(tcp::socket& pc, tcp::socket& tv, const std::string& room) {
  auto start = std::chrono::steady_clock::now();
  auto since_start = [start] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
  };
  // Milliseconds from `start` to the last forwarded chunk. Both directions share it, so traffic
  // one way keeps the pair alive.
  std::atomic<std::uint64_t> stamp{0};
  Transferred totals;
  auto copy = [&](tcp::socket& from, tcp::socket& to, std::uint64_t& total,
                  std::size_t direction) -> asio::awaitable<void> {
    std::vector<char> buffer(kChunk);
    while (true) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      if (wec) break;
      total += n;
      stamp.store(since_start(), std::memory_order_relaxed);
      metrics->es_relay_bytes[direction].fetch_add(n, std::memory_order_relaxed);
    }
    boost::system::error_code ignored;
    // Passes the end of the stream on to the receiver while the opposite direction can go on.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  };
  // The limit keeps counting after one direction has ended, so a silent half-open peer cannot hold
  // the pair forever.
  auto idle = [&]() -> asio::awaitable<void> {
    auto limit = static_cast<std::uint64_t>(config.idle_timeout.count());
    // The limit is checked four times per period, so a silent pair ends up to a quarter late: with
    // 60 s, between 60 and 75 s. A limit of 100 ms is checked every 50 ms, not every 25.
    auto tick = std::max<std::chrono::milliseconds>(config.idle_timeout / 4, kMinTick);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      timer.expires_after(tick);
      // When the copies finish first, the cancelled wait throws here, and that ends the loop.
      co_await timer.async_wait(asio::use_awaitable);
      if (since_start() - stamp.load(std::memory_order_relaxed) > limit) {
        // Counted before the copy tasks are cancelled: their ends are what the peers see first.
        metrics->es_relay_timeouts.fetch_add(1, std::memory_order_relaxed);
        co_return;
      }
    }
  };
  // Judged by what each side acknowledges: the kernel goes on taking bytes for a side that has
  // stopped reading until a send buffer it grows by itself is full.
  auto stalled = [&]() -> asio::awaitable<void> {
    AckWatch to_tv(kWriteStall), to_pc(kWriteStall);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      timer.expires_after(to_tv.tick());
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = std::chrono::steady_clock::now();
      for (auto [socket, watch, side] : {std::tuple{&tv, &to_tv, "tv"}, std::tuple{&pc, &to_pc, "pc"}}) {
        auto queue = tcp_send_queue(socket->native_handle());
        // A side whose send queue cannot be read is skipped in this round, which leaves the idle
        // limit to end the pair.
        if (!queue || !watch->stalled(*queue, now)) continue;
        metrics->es_relay_timeouts.fetch_add(1, std::memory_order_relaxed);
        LUMORA_INFO(kRelayTarget, "relay: сторона ничего не приняла", {"room", room}, {"role", side},
                    {"limit", duration_text(kWriteStall)});
        co_return;
      }
    }
  };
  // `&&` waits for both directions, `||` for the first of the three branches, whose end cancels
  // the others. Index 0 therefore means that the copies ended by themselves.
  auto ended = co_await ((copy(pc, tv, totals.pc_to_tv, 0) && copy(tv, pc, totals.tv_to_pc, 1)) || idle() ||
                         stalled());
  // After a watcher fired there is nobody to wait for, so both connections are closed at once.
  if (ended.index() != 0) {
    boost::system::error_code ignored;
    pc.close(ignored);
    tv.close(ignored);
  }
  co_return totals;
}

}  // namespace lumora::signaling
