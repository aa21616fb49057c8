#include "es/es_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <type_traits>

#include "es/es_frame_queue.hpp"
#include "es/tls_server_stream.hpp"
#include "lumora/core/ack_watch.hpp"
#include "lumora/core/async_channel.hpp"
#include "lumora/core/async_oneshot.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/core/text.hpp"
#include "lumora/core/url.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/media/esstream.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/signaling/relay.hpp"
#include "lumora/signaling/server.hpp"
#include "lumora/signaling/tls.hpp"

namespace lumora::session {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using media::esstream::Track;

namespace {

constexpr std::string_view kEsTransportTarget = "lumora_session::estransport";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16'384;
// Frames written with one call: a whole batch leaves with one system call (or a few TLS records).
constexpr std::size_t kWriteBatch = 512 * 1024;
constexpr std::size_t kMaxRelayLine = 4096;
constexpr std::string_view kStopped = "остановка сервера";
constexpr std::uint32_t kAudioKbps = 128;
// Control events that the run task has not taken yet: past this many the reader stops reading, so
// that a receiver sending controls faster than they are handled is held back by TCP.
constexpr std::size_t kMaxPendingEvents = 256;
constexpr auto kPendingPoll = std::chrono::milliseconds(10);
// A receiver that vanished without a close: probes after 5 s of silence, 3 of them 2 s apart; and
// data it has not acknowledged for 10 s end the connection.
constexpr int kKeepIdleSeconds = 5;
constexpr int kKeepIntervalSeconds = 2;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 10'000;
// The most a TLS record carries.
constexpr std::size_t kTlsRecord = 16'384;

std::string protocol_error(const media::esstream::EsStreamError& e) {
  return fmt::format("нарушение протокола es-stream: {}", e.to_string());
}

void keep_alive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = kKeepIdleSeconds, interval = kKeepIntervalSeconds, count = kKeepCount;
  const unsigned user_timeout = kUserTimeoutMs;
  // Failures only lose the early notice of a dead peer; the write bound still holds.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// A peer that closes its TCP connection without the TLS close notification has still closed it.
bool peer_closed(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace

std::size_t es_queue_limit(std::uint32_t video_kbps) {
  return (static_cast<std::size_t>(video_kbps) + kAudioKbps) * 1000 / 8 * 2;
}

struct EsTransport::State : std::enable_shared_from_this<EsTransport::State> {
  explicit State(EsTransportConfig c)
      : config(std::move(c)),
        strand(asio::make_strand(runtime::executor())),
        frames(config.queue_limit_bytes),
        events(make_channel<EsTransportEvent>()) {}

  void emit(EsTransportEvent event) { events->send(std::move(event)); }

  // True when the queue overflowed: the sender should make a key frame.
  bool push(media::OutgoingFrame frame) {
    if (frames.push(std::move(frame)) != EsFrameQueue::Pushed::overflow) return false;
    LUMORA_WARN(kEsTransportTarget,
                "es-stream: приёмник не успевает, кадры до следующего ключевого отброшены",
                {"limit_bytes", frames.limit_bytes()});
    return true;
  }

  // Ends the task: the listener closes at once, whatever the task is doing.
  void request_stop() {
    stop.set();
    asio::post(strand, [self = shared_from_this()] {
      if (!self->acceptor) return;
      error_code ignored;
      self->acceptor->close(ignored);
    });
  }

  asio::awaitable<void> serve();
  asio::awaitable<void> serve_via_relay();
  asio::awaitable<void> serve_connection(tcp::socket socket, std::string peer);
  // The receiver's from its `Connected` to its `Disconnected`.
  template <class Stream>
  asio::awaitable<void> serve_receiver(Stream& stream, tcp::socket& socket, std::string peer);
  template <class Stream>
  asio::awaitable<std::string> pump(Stream& stream, tcp::socket& socket);
  template <class Stream>
  asio::awaitable<std::string> read_loop(Stream& stream);
  template <class Stream>
  asio::awaitable<std::string> write_loop(Stream& stream);
  asio::awaitable<std::string> stalled(tcp::socket& socket);
  asio::awaitable<std::string> stopped();
  asio::awaitable<Result<tcp::socket>> connect_via_relay();
  asio::awaitable<Result<std::string>> open_relay(tcp::socket& socket);

  EsTransportConfig config;
  asio::strand<asio::any_io_executor> strand;
  EsFrameQueue frames;
  SharedChannel<EsTransportEvent> events;
  OneShot<> stop;
  OneShot<> done;
  std::shared_ptr<ssl::context> tls;
  // Direct mode; touched on the strand only once the task runs.
  std::optional<tcp::acceptor> acceptor;
};

Result<EsTransport::Started> EsTransport::start(EsTransportConfig config) {
  auto state = std::make_shared<State>(std::move(config));
  const auto& cfg = state->config;
  tcp::endpoint local{asio::ip::address_v4::any(), 0};
  if (!cfg.relay) {
    error_code ec;
    // The first socket of an executor makes its reactor (an epoll and an eventfd), which throws
    // when no descriptor is left: that is a failed start like any other.
    try {
      state->acceptor.emplace(state->strand);
    } catch (const boost::system::system_error& e) {
      return fail("{}", e.code().message());
    }
    auto& acceptor = *state->acceptor;
    acceptor.open(cfg.bind.protocol(), ec);
    // A restarted stream binds its port again while the old connections linger in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(cfg.bind, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("{}", ec.message());
    local = acceptor.local_endpoint(ec);
    if (ec) return fail("{}", ec.message());
  }
  if (cfg.tls) {
    auto pem = signaling::tls::self_signed_pem(cfg.cert_hosts);
    if (!pem) return unexpected(std::move(pem.error()));
    auto context = signaling::tls::server_config_from_pem(pem->cert_pem, pem->key_pem);
    if (!context) return unexpected(std::move(context.error()));
    state->tls = std::move(*context);
  } else {
    LUMORA_WARN(kEsTransportTarget, "es-stream поднят без TLS: допустимо только в тестах (NFR-020)");
  }

  if (cfg.relay) {
    LUMORA_INFO(kEsTransportTarget, "es-stream через ретранслятор", {"addr", cfg.relay->addr},
                {"tls", cfg.tls});
  } else {
    LUMORA_INFO(kEsTransportTarget, "es-stream слушает", {"local_addr", signaling::endpoint_text(local)},
                {"tls", cfg.tls});
  }
  auto task = cfg.relay ? state->serve_via_relay() : state->serve();
  asio::co_spawn(state->strand, std::move(task), [state](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        LUMORA_ERROR(kEsTransportTarget, "es-stream: задача транспорта упала", {"error", e.what()});
      }
    }
    state->done.set();
  });

  Started started{EsTransport(), Receiver<EsTransportEvent>(state->events)};
  started.object.local_addr_ = local;
  started.object.state_ = std::move(state);
  return started;
}

asio::awaitable<void> EsTransport::shutdown(EsTransport transport) {
  auto state = std::move(transport.state_);
  if (!state) co_return;
  state->request_stop();
  (void)co_await wait_async(state->done, state->config.timings.shutdown_wait);
  state->frames.close();
}

bool EsTransport::send(media::OutgoingFrame frame) {
  if (!state_) return false;
  return state_->push(std::move(frame));
}

media::EsFrameSink EsTransport::frame_sink() const {
  if (!state_) return [](media::OutgoingFrame) { return false; };
  return [state = state_](media::OutgoingFrame frame) { return state->push(std::move(frame)); };
}

EsTransport::EsTransport(EsTransport&&) noexcept = default;

EsTransport& EsTransport::operator=(EsTransport&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->request_stop();
      state_->frames.close();
    }
    local_addr_ = other.local_addr_;
    state_ = std::move(other.state_);
  }
  return *this;
}

EsTransport::~EsTransport() {
  if (!state_) return;
  state_->request_stop();
  state_->frames.close();
}

asio::awaitable<std::string> EsTransport::State::stopped() {
  co_await wait_async(stop);
  co_return std::string(kStopped);
}

asio::awaitable<void> EsTransport::State::serve() {
  auto self = shared_from_this();
  auto backoff = config.timings.accept_backoff;
  asio::steady_timer pause(strand);
  while (!stop.is_set()) {
    auto accepted = co_await (wait_async(stop) || acceptor->async_accept(kTuple));
    if (accepted.index() == 0 || stop.is_set()) break;
    auto [ec, socket] = std::move(std::get<1>(accepted));
    if (ec) {
      emit(es_transport_event::Error{fmt::format("accept: {}", ec.message())});
      // Out of descriptors and the like: retry after a pause rather than spin on the error.
      pause.expires_after(backoff);
      (void)co_await (pause.async_wait(kTuple) || wait_async(stop));
      backoff = std::min(backoff * 2, config.timings.accept_backoff_max);
      continue;
    }
    backoff = config.timings.accept_backoff;
    error_code ignored;
    auto remote = socket.remote_endpoint(ignored);
    std::string peer = signaling::endpoint_text(remote);
    if (config.admit && !config.admit(remote.address())) {
      socket.close(ignored);
      emit(es_transport_event::Refused{std::move(peer)});
      continue;
    }
    co_await serve_connection(std::move(socket), std::move(peer));
  }
  error_code ignored;
  acceptor->close(ignored);
  LUMORA_DEBUG(kEsTransportTarget, "es-stream остановлен");
}

asio::awaitable<void> EsTransport::State::serve_via_relay() {
  auto self = shared_from_this();
  asio::steady_timer pause(strand);
  while (!stop.is_set()) {
    auto attempt = co_await (wait_async(stop) || connect_via_relay());
    if (attempt.index() == 0 || stop.is_set()) break;
    auto& socket = std::get<1>(attempt);
    if (!socket) {
      emit(es_transport_event::Error{fmt::format("ретранслятор: {}", socket.error().to_string())});
      pause.expires_after(config.timings.relay_retry);
      (void)co_await (pause.async_wait(kTuple) || wait_async(stop));
      continue;
    }
    error_code ec;
    auto remote = socket->remote_endpoint(ec);
    if (ec) remote = tcp::endpoint(asio::ip::address_v4::any(), 0);
    std::string peer = signaling::endpoint_text(remote);
    co_await serve_connection(std::move(*socket), std::move(peer));
  }
  LUMORA_DEBUG(kEsTransportTarget, "es-stream через ретранслятор остановлен");
}

asio::awaitable<void> EsTransport::State::serve_connection(tcp::socket socket, std::string peer) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  keep_alive(socket);
  if (!tls) {
    co_await serve_receiver(socket, socket, std::move(peer));
    co_return;
  }
  // A connection is the receiver's only once it speaks TLS: one that never does (a port scan, a
  // plain client) is closed without being announced.
  TlsServerStream stream(std::move(socket), *tls);
  asio::steady_timer limit(strand, config.timings.tls_handshake);
  auto shaken = co_await (stream.handshake() || limit.async_wait(kTuple) || wait_async(stop));
  std::string failed;
  if (shaken.index() == 0) {
    if (auto ec = std::get<0>(shaken); ec) failed = fmt::format("TLS-рукопожатие: {}", ec.message());
  } else if (shaken.index() == 1) {
    failed = fmt::format("TLS-рукопожатие: нет ответа за {}", duration_text(config.timings.tls_handshake));
  } else {
    co_return;
  }
  if (!failed.empty()) {
    LUMORA_INFO(kEsTransportTarget, "es-stream: соединение без TLS закрыто", {"peer", peer},
                {"reason", failed});
    co_return;
  }
  co_await serve_receiver(stream, stream.socket(), std::move(peer));
}

template <class Stream>
asio::awaitable<void> EsTransport::State::serve_receiver(Stream& stream, tcp::socket& socket,
                                                         std::string peer) {
  frames.connect();
  emit(es_transport_event::Connected{std::move(peer)});
  std::string reason = co_await pump(stream, socket);
  frames.disconnect();
  emit(es_transport_event::Disconnected{std::move(reason)});
}

template <class Stream>
asio::awaitable<std::string> EsTransport::State::pump(Stream& stream, tcp::socket& socket) {
  auto ended = co_await (read_loop(stream) || write_loop(stream) || stalled(socket) || stopped());
  co_return std::visit([](std::string& reason) { return std::move(reason); }, ended);
}

// Judged by what the receiver acknowledges: the kernel goes on taking bytes into a send buffer that
// it grows by itself, long after a receiver has stopped reading.
asio::awaitable<std::string> EsTransport::State::stalled(tcp::socket& socket) {
  AckWatch watch(config.timings.write_stall);
  asio::steady_timer timer(strand);
  for (;;) {
    timer.expires_after(watch.tick());
    (void)co_await timer.async_wait(kTuple);
    auto queue = tcp_send_queue(socket.native_handle());
    if (queue && watch.stalled(*queue, std::chrono::steady_clock::now()))
      co_return fmt::format("отправка: приёмник ничего не принял за {}",
                            duration_text(config.timings.write_stall));
  }
}

namespace {
asio::awaitable<std::tuple<error_code, std::size_t>> read_some(tcp::socket& socket,
                                                               asio::mutable_buffer buffer) {
  co_return co_await socket.async_read_some(buffer, kTuple);
}
asio::awaitable<std::tuple<error_code, std::size_t>> read_some(TlsServerStream& stream,
                                                               asio::mutable_buffer buffer) {
  co_return co_await stream.read_some(buffer);
}
std::string send_failed(const error_code& ec) { return fmt::format("отправка: {}", ec.message()); }
}  // namespace

template <class Stream>
asio::awaitable<std::string> EsTransport::State::read_loop(Stream& stream) {
  media::esstream::FrameReader reader;
  std::array<std::uint8_t, kReadChunk> buffer;
  asio::steady_timer pause(strand);
  for (;;) {
    while (events->size() >= kMaxPendingEvents) {
      pause.expires_after(kPendingPoll);
      (void)co_await pause.async_wait(kTuple);
    }
    auto [ec, n] = co_await read_some(stream, asio::buffer(buffer));
    if (peer_closed(ec)) co_return "телевизор закрыл соединение";
    if (ec) co_return fmt::format("чтение: {}", ec.message());
    reader.push({buffer.data(), n});
    for (;;) {
      auto next = reader.next_frame();
      if (!next) co_return protocol_error(next.error());
      if (!*next) break;
      auto& frame = **next;
      if (frame.track != Track::Control) {
        LUMORA_WARN(kEsTransportTarget, "неожиданный трек от приёмника", {"track", frame.track});
        continue;
      }
      std::string_view text(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
      if (auto fault = utf8_fault(text)) {
        emit(es_transport_event::BadControl{fault->to_string()});
        continue;
      }
      auto message = protocol::Message::from_json(text);
      if (message)
        emit(es_transport_event::Control{std::move(*message)});
      else
        emit(es_transport_event::BadControl{message.error().to_string()});
    }
  }
}

template <class Stream>
asio::awaitable<std::string> EsTransport::State::write_loop(Stream& stream) {
  auto wake = std::make_shared<Notify>(strand);
  frames.set_waker(wake);
  struct Detach {
    EsFrameQueue& frames;
    ~Detach() { frames.set_waker(nullptr); }
  } detach{frames};
  std::vector<media::OutgoingFrame> batch;
  auto next_batch = [&]() -> asio::awaitable<std::optional<std::string>> {
    while (!frames.take(batch, kWriteBatch)) {
      if (frames.closed()) co_return "источник кадров закрыт";
      if (!co_await wake->wait()) co_return std::string(kStopped);
    }
    co_return std::nullopt;
  };
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // The headers and payloads of a batch gathered from where they lie, in one write.
    std::vector<std::array<std::uint8_t, media::esstream::kHeaderSize>> headers;
    std::vector<asio::const_buffer> pieces;
    for (;;) {
      if (auto ended = co_await next_batch()) co_return std::move(*ended);
      headers.resize(batch.size());
      pieces.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& f = batch[i];
        media::esstream::write_header(headers[i], f.track, f.flags, f.seq, f.pts,
                                      static_cast<std::uint32_t>(f.payload.size()));
        pieces.push_back(asio::buffer(headers[i]));
        if (!f.payload.empty()) pieces.push_back(asio::buffer(f.payload));
      }
      auto [ec, n] = co_await asio::async_write(stream, pieces, kTuple);
      if (ec) co_return send_failed(ec);
    }
  } else {
    // Every record but a batch's last is a full one. Each whole record's worth of a payload is
    // sealed where it lies; what fills no record of its own (headers, small payloads, the head and
    // tail of a large one) is copied into one record-sized buffer and sealed from there. A record
    // costs its sealing and a system call, far more than copying a record's worth of bytes: a
    // record for every piece, however small, is slower than this copy of the small ones. Every
    // record but the batch's last goes to the kernel as "more to come", so that it sends full
    // segments rather than one or two per record.
    std::vector<std::uint8_t> small;
    small.reserve(kTlsRecord);
    auto append = [&](std::span<const std::uint8_t> piece) {
      small.insert(small.end(), piece.begin(), piece.end());
    };
    auto flush = [&](bool more) -> asio::awaitable<error_code> {
      auto ec = co_await stream.write(small, more);
      small.clear();
      co_return ec;
    };
    // `last`: nothing follows the piece in this batch.
    auto put = [&](std::span<const std::uint8_t> piece, bool last) -> asio::awaitable<error_code> {
      if (small.size() + piece.size() <= kTlsRecord) {
        append(piece);
        co_return error_code{};
      }
      const std::size_t fill = kTlsRecord - small.size();
      append(piece.first(fill));
      piece = piece.subspan(fill);
      if (auto ec = co_await flush(true); ec) co_return ec;
      const std::size_t whole = piece.size() / kTlsRecord * kTlsRecord;
      if (whole > 0)
        if (auto ec = co_await stream.write(piece.first(whole), !last || whole < piece.size()); ec)
          co_return ec;
      append(piece.subspan(whole));
      co_return error_code{};
    };
    for (;;) {
      if (auto ended = co_await next_batch()) co_return std::move(*ended);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& f = batch[i];
        const bool last = i + 1 == batch.size();
        std::array<std::uint8_t, media::esstream::kHeaderSize> header;
        media::esstream::write_header(header, f.track, f.flags, f.seq, f.pts,
                                      static_cast<std::uint32_t>(f.payload.size()));
        if (auto ec = co_await put(header, last && f.payload.empty()); ec) co_return send_failed(ec);
        if (auto ec = co_await put(f.payload, last); ec) co_return send_failed(ec);
      }
      if (!small.empty())
        if (auto ec = co_await flush(false); ec) co_return send_failed(ec);
    }
  }
}

namespace {
asio::awaitable<Result<std::string>> read_relay_line(tcp::socket& socket) {
  std::string line;
  line.reserve(128);
  char c = 0;
  for (;;) {
    // One byte at a time: what follows the paired answer is the receiver's stream.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), kTuple);
    if (ec == asio::error::eof) co_return fail("ретранслятор закрыл соединение до ответа");
    if (ec) co_return fail("{}", ec.message());
    if (c == '\n') {
      if (auto fault = utf8_fault(line)) co_return fail("{}", fault->to_string());
      co_return line;
    }
    if (line.size() >= kMaxRelayLine) co_return fail("ответ ретранслятора длиннее {} байт", kMaxRelayLine);
    line.push_back(c);
  }
}

}  // namespace

asio::awaitable<Result<std::string>> EsTransport::State::open_relay(tcp::socket& socket) {
  const auto& target = *config.relay;
  auto address = read_host_port(target.addr);
  if (!address) co_return fail("{}: {}", target.addr, address.error().text());
  const std::string port = address->port ? std::to_string(*address->port) : std::string();
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(address->host, port, kTuple);
  if (rec) co_return fail("{}: {}", target.addr, rec.message());
  auto [cec, connected] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return fail("{}: {}", target.addr, cec.message());
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  keep_alive(socket);
  std::string hello =
      json::to_json(signaling::RelayHello{.v = 1, .role = protocol::Role::pc, .token = target.token}) + "\n";
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(hello), kTuple);
  if (wec) co_return fail("{}", wec.message());
  co_return co_await read_relay_line(socket);
}

asio::awaitable<Result<tcp::socket>> EsTransport::State::connect_via_relay() {
  tcp::socket socket(strand);
  asio::steady_timer limit(strand, config.timings.relay_answer);
  auto opened = co_await (open_relay(socket) || limit.async_wait(kTuple));
  if (opened.index() == 1)
    co_return fail("ретранслятор не ответил за {}", duration_text(config.timings.relay_answer));
  auto line = std::move(std::get<0>(opened));
  for (;;) {
    if (!line) co_return unexpected(std::move(line.error()));
    auto ack = json::decode_text<signaling::RelayAck>(*line);
    if (!ack) co_return fail("{}", ack.error().to_string());
    if (!ack->ok) co_return fail("ретранслятор отказал: {}", ack->error.value_or("причина не названа"));
    if (ack->paired.value_or(false)) {
      LUMORA_DEBUG(kEsTransportTarget, "ретранслятор свёл пару");
      co_return std::move(socket);
    }
    LUMORA_DEBUG(kEsTransportTarget, "ретранслятор принял ПК, ждём телевизор");
    line = co_await read_relay_line(socket);
  }
}

}  // namespace lumora::session
