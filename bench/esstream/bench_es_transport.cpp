// The es-stream transport on loopback, each figure beside a reference measured in the same run:
//
//   throughput    the realistic frame mix (per 2 s: one 100 KB key frame, 59 delta frames of
//                 10 KB, 100 Opus packets of 200 B) queued at once and drained to a receiver that
//                 counts the bytes; plain and TLS. References: the same wire bytes written to a
//                 bare loopback TCP socket in 512 KB writes, and through bare OpenSSL (SSL_write of
//                 512 KB on the socket, one system call per record).
//   latency       the same mix paced at 30 fps: from the sender's event (as the media engine's
//                 sink posts it) through the run task's handler, the transport and the socket to
//                 the receiver having read the whole frame; p50, p99, max. References: the frames
//                 written straight to a socket by the pacing thread, and the same two hand-offs
//                 between tasks on the shared pool that a frame makes, without the socket. The
//                 same through the transport's frame sink, the way a session's frames go.
//   first frame   a real es-stream (test picture 640x360 at 30 fps, the engine's H.264 encoder)
//                 started as a session starts it: from the receiver's connect to its read of the
//                 first video frame, which is a key frame. Reference: the frame interval.
//
//   bench_es_transport [SECONDS] [throughput]
//       SECONDS: the length of each latency run (default 10); "throughput": that table alone
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "es/es_transport.hpp"
#include "lumora/core/async_channel.hpp"
#include "lumora/core/block_on.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/media/esstream.hpp"
#include "lumora/signaling/tls.hpp"
#include "runtime.hpp"

namespace {

using namespace lumora;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace esstream = media::esstream;
using esstream::Track;
using Clock = std::chrono::steady_clock;

void die(const char* what) {
  std::fprintf(stderr, "bench_es_transport: %s\n", what);
  std::exit(1);
}

using runtime::block_on;

// --- the frame mix ------------------------------------------------------------------------------

constexpr int kFps = 30;

// One GOP: 2 s of video and sound, interleaved by time; `us` is each frame's place in the GOP.
struct Unit {
  Track track;
  bool key;
  std::size_t size;
  std::uint64_t us;
};
std::vector<Unit> gop() {
  std::vector<Unit> units;
  std::uint64_t next_audio = 0;
  for (int i = 0; i < 2 * kFps; ++i) {
    const std::uint64_t video_us = static_cast<std::uint64_t>(i) * 1'000'000 / kFps;
    // Sound of the same instant after the picture: a receiver's stream starts with a key frame.
    for (; next_audio < video_us; next_audio += 20'000)
      units.push_back({Track::Audio, false, 200, next_audio});
    units.push_back({Track::Video, i == 0, i == 0 ? 100'000u : 10'000u, video_us});
  }
  for (; next_audio < 2'000'000; next_audio += 20'000)
    units.push_back({Track::Audio, false, 200, next_audio});
  return units;
}

media::OutgoingFrame make(const Unit& u, std::uint32_t id) {
  media::OutgoingFrame f{.track = u.track,
                         .flags = u.key ? esstream::kKeyFrameFlags : std::uint8_t{0},
                         .seq = id,
                         .pts = u.us,
                         .payload = std::vector<std::uint8_t>(u.size, static_cast<std::uint8_t>(id))};
  return f;
}

// --- sockets ------------------------------------------------------------------------------------

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(fd, 4) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len))
    die("listen");
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A receiver's end: plain, or TLS as the client (the certificate is not checked).
class Reader {
 public:
  Reader(int fd, bool tls) : fd_(fd) {
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    // Socket reads of up to 256 KB, many records each, rather than a header and a body per
    // record: the receiver is not what is measured.
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_default_read_buffer_len(ctx_, 256 * 1024);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) die("SSL_connect");
  }
  ~Reader() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // Bytes read, 0 at the end.
  std::size_t read(std::uint8_t* buf, std::size_t n) {
    if (!ssl_) {
      const ssize_t r = ::read(fd_, buf, n);
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Reads until `total` bytes have come; returns when the last arrived.
Clock::time_point drain(Reader& reader, std::size_t total) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t got = 0;
  while (got < total) {
    const std::size_t n = reader.read(buf.data(), buf.size());
    if (n == 0) die("stream ended early");
    got += n;
  }
  return Clock::now();
}

// --- the transport with the run task's hop ------------------------------------------------------

// Stands in for the media engine's sender: the run task asks it nothing but key frames.
struct BenchEs final : session::EsSender {
  media::EncoderInfo info{.name = "bench", .hardware = false};
  std::string text = "bench";
  // Where the runtime wants the frames: the transport's own frame sink.
  std::shared_ptr<media::EsFrameSink> sink;
  void set_frame_sink(media::EsFrameSink s) override { *sink = std::move(s); }
  Result<> start() override { return {}; }
  void stop() override {}
  void request_keyframe() override {}
  std::uint32_t next_control_seq() override { return 0; }
  const media::EncoderInfo& encoder() const override { return info; }
  const std::string& description() const override { return text; }
};

// The media seam with the bench sender, whose frames come from `frames` as the media engine's
// sender posts them; no WebRTC and no portal.
struct BenchMedia final : session::MediaBackend {
  SharedChannel<media::EsEvent> frames = make_channel<media::EsEvent>();
  std::shared_ptr<media::EsFrameSink> sink = std::make_shared<media::EsFrameSink>();

  Result<session::WebrtcCreated> create_webrtc(const media::StreamConfig&) override {
    return fail("the bench has no WebRTC sender");
  }
  Result<session::EsCreated> create_es(const media::StreamConfig&) override {
    auto sender = std::make_unique<BenchEs>();
    sender->sink = sink;
    return session::EsCreated{std::move(sender), Receiver<media::EsEvent>(frames)};
  }
  bool needs_portal(const media::CaptureSource&) const override { return false; }
  asio::awaitable<Result<media::portal::PortalCapture>> negotiate_portal(
      bool, bool, std::optional<std::string>) override {
    co_return fail("the bench has no portal");
  }
};

session::Runtime::Init runtime_init() {
  return {.config = session::SessionConfig::defaults(),
          .url = "ws://127.0.0.1:1/ws",
          .status = std::make_shared<session::SharedStatus>(),
          .events = make_channel<session::SessionEvent>(),
          .media = session::media_engine()};
}

// Serves the es-stream's two queues as the run loop does: woken by either, one item at a time.
class RunLoop {
 public:
  explicit RunLoop(session::Runtime& rt) : rt_(rt), strand_(asio::make_strand(runtime::executor())) {}
  void start() {
    wake_ = std::make_shared<Notify>(strand_);
    asio::co_spawn(strand_, loop(), [this](std::exception_ptr) { done_.set_value(); });
  }
  void stop() {
    asio::post(strand_, [w = wake_] { w->cancel(); });
    done_.get_future().wait();
  }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      auto* es_events = rt_.es_events();
      auto* transport_events = rt_.es_transport_events();
      if (es_events && !es_events->drained()) es_events->set_waker(wake_);
      if (transport_events && !transport_events->drained()) transport_events->set_waker(wake_);
      if (es_events)
        if (auto e = es_events->try_recv()) {
          rt_.on_es_event(std::move(*e));
          continue;
        }
      if (transport_events)
        if (auto e = transport_events->try_recv()) {
          rt_.on_es_transport_event(std::move(*e));
          continue;
        }
      if (!co_await wake_->wait()) co_return;
    }
  }
  session::Runtime& rt_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Notify> wake_;
  std::promise<void> done_;
};

// An es-stream started in a runtime as a receiver's hello starts one, on the bench sender fed
// from a channel like the media engine's. `video_kbps` sizes the transport's queue (about 2 s).
struct Rig {
  explicit Rig(bool tls, std::uint32_t video_kbps) : rt(init(tls, video_kbps)), loop(rt) {
    asio::co_spawn(loop.strand(), rt.start_es_stream(), asio::use_future).get();
    if (!rt.es()) die("es-stream start");
    port = rt.es()->transport.local_addr().port();
    // Connected and Disconnected go to the handler as in a session.
    loop.start();
  }
  session::Runtime::Init init(bool tls, std::uint32_t video_kbps) {
    auto i = runtime_init();
    i.config.es_stream_port = 0;
    i.config.es_stream_tls = tls;
    i.config.stream.bitrate_kbps = video_kbps;
    i.status = status;
    i.media = media;
    return i;
  }
  ~Rig() {
    loop.stop();
    block_on(rt.stop_es_stream("bench"));
  }
  void send(media::OutgoingFrame f) {
    media->frames->send(media::EsEvent{media::EsEvent::Frame{std::move(f)}});
  }
  bool connected() { return status->snapshot().connection_state == "connected"; }

  std::shared_ptr<session::SharedStatus> status = std::make_shared<session::SharedStatus>();
  std::shared_ptr<BenchMedia> media = std::make_shared<BenchMedia>();
  session::Runtime rt;
  RunLoop loop;
  std::uint16_t port = 0;
};

void wait_connected(Rig& rig) {
  for (int i = 0; i < 1000 && !rig.connected(); ++i) std::this_thread::sleep_for(1ms);
  if (!rig.connected()) die("no Connected");
}

// --- throughput ---------------------------------------------------------------------------------

constexpr int kGops = 60;  // 2 minutes of media, about 44 MB

std::vector<std::uint8_t> wire_bytes(const std::vector<Unit>& mix) {
  std::vector<std::uint8_t> wire;
  std::uint32_t id = 0;
  for (int g = 0; g < kGops; ++g)
    for (const auto& u : mix) {
      auto f = make(u, id++);
      esstream::write_frame(wire, f.track, f.flags, f.seq, f.pts, f.payload);
    }
  return wire;
}

double raw_tcp(const std::vector<std::uint8_t>& wire, bool tls) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  std::promise<Clock::time_point> end;
  std::thread client([&] {
    Reader r(connect_loopback(port), tls);
    end.set_value(drain(r, wire.size()));
  });
  int fd = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  std::shared_ptr<asio::ssl::context> ctx;
  if (tls) {
    auto pem = signaling::tls::self_signed_pem({"127.0.0.1"});
    ctx = *signaling::tls::server_config_from_pem(pem->cert_pem, pem->key_pem);
    ssl = SSL_new(ctx->native_handle());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) die("SSL_accept");
  }
  const auto t0 = Clock::now();
  constexpr std::size_t kChunk = 512 * 1024;
  for (std::size_t off = 0; off < wire.size();) {
    const std::size_t n = std::min(kChunk, wire.size() - off);
    const long w =
        ssl ? SSL_write(ssl, wire.data() + off, static_cast<int>(n)) : ::send(fd, wire.data() + off, n, 0);
    if (w <= 0) die("write");
    off += static_cast<std::size_t>(w);
  }
  const auto t1 = end.get_future().get();
  client.join();
  if (ssl) SSL_free(ssl);
  ::close(fd);
  ::close(listener);
  return static_cast<double>(wire.size()) / std::chrono::duration<double>(t1 - t0).count() / 1e9;
}

double transport(const std::vector<Unit>& mix, std::size_t total, bool tls) {
  // A queue of over 2 GB: nothing is dropped.
  Rig rig(tls, 8'600'000);
  std::vector<media::OutgoingFrame> frames;
  std::uint32_t id = 0;
  for (int g = 0; g < kGops; ++g)
    for (const auto& u : mix) frames.push_back(make(u, id++));
  std::promise<Clock::time_point> end;
  std::promise<void> ready;
  std::thread client([&] {
    Reader r(connect_loopback(rig.port), tls);
    ready.set_value();
    end.set_value(drain(r, total));
  });
  ready.get_future().wait();
  wait_connected(rig);
  const auto t0 = Clock::now();
  for (auto& f : frames) rig.send(std::move(f));
  const auto t1 = end.get_future().get();
  client.join();
  return static_cast<double>(total) / std::chrono::duration<double>(t1 - t0).count() / 1e9;
}

// --- latency ------------------------------------------------------------------------------------

struct Spread {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};
Spread spread(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return {at(0.50), at(0.99), us.back(), us.size()};
}

// The mix at its own pace for `seconds`; `emit(frame)` hands each frame on at its time.
template <class Emit>
void pace(const std::vector<Unit>& mix, double seconds, std::vector<Clock::time_point>& sent, Emit emit) {
  const auto start = Clock::now();
  std::uint32_t id = 0;
  for (int g = 0; g * 2.0 < seconds; ++g)
    for (const auto& u : mix) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(g * 2'000'000 + u.us));
      sent[id] = Clock::now();
      emit(make(u, id));
      ++id;
    }
}

std::size_t frames_in(const std::vector<Unit>& mix, double seconds) {
  std::size_t n = 0;
  for (int g = 0; g * 2.0 < seconds; ++g) n += mix.size();
  return n;
}

// Reads frames until `count` have come; the time each one was complete.
void read_frames(Reader& r, std::size_t count, std::vector<Clock::time_point>& got) {
  esstream::FrameReader reader;
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t seen = 0;
  while (seen < count) {
    const std::size_t n = r.read(buf.data(), buf.size());
    if (n == 0) die("stream ended early");
    const auto now = Clock::now();
    reader.push({buf.data(), n});
    for (;;) {
      auto f = reader.next_frame();
      if (!f) die("bad frame");
      if (!*f) break;
      got[(*f)->seq] = now;
      ++seen;
    }
  }
}

Spread latencies(const std::vector<Clock::time_point>& sent, const std::vector<Clock::time_point>& got) {
  std::vector<double> us;
  for (std::size_t i = 0; i < sent.size(); ++i)
    us.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
  return spread(std::move(us));
}

Spread raw_latency(const std::vector<Unit>& mix, double seconds) {
  const std::size_t count = frames_in(mix, seconds);
  std::vector<Clock::time_point> sent(count), got(count);
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  std::thread client([&] {
    Reader r(connect_loopback(port), false);
    read_frames(r, count, got);
  });
  int fd = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  pace(mix, seconds, sent, [&](media::OutgoingFrame f) {
    auto bytes = esstream::encode_frame(f.track, f.flags, f.seq, f.pts, f.payload);
    if (::send(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) die("send");
  });
  client.join();
  ::close(fd);
  ::close(listener);
  return latencies(sent, got);
}

// The scheduling floor of that path: a frame's number handed from the pacing thread to one task
// and on to another, as a frame goes to the run task and on to the transport's writer, no socket.
Spread handoff_latency(const std::vector<Unit>& mix, double seconds) {
  const std::size_t count = frames_in(mix, seconds);
  std::vector<Clock::time_point> sent(count), got(count);
  auto first = make_channel<std::uint32_t>();
  auto second = make_channel<std::uint32_t>();
  auto relay = [](SharedChannel<std::uint32_t> in, auto take) -> asio::awaitable<void> {
    auto wake = std::make_shared<Notify>(co_await asio::this_coro::executor);
    in->set_waker(wake);
    for (;;) {
      while (auto id = in->try_recv()) take(*id);
      if (in->drained()) co_return;
      if (!co_await wake->wait()) co_return;
    }
  };
  std::promise<void> done;
  asio::co_spawn(asio::make_strand(runtime::executor()),
                 relay(first, [&](std::uint32_t id) { second->send(id); }),
                 [&](std::exception_ptr) { second->close(); });
  asio::co_spawn(asio::make_strand(runtime::executor()),
                 relay(second, [&](std::uint32_t id) { got[id] = Clock::now(); }),
                 [&](std::exception_ptr) { done.set_value(); });
  pace(mix, seconds, sent, [&](media::OutgoingFrame f) { first->send(f.seq); });
  first->close();
  done.get_future().wait();
  return latencies(sent, got);
}

// `sink`: the frames go through the transport's frame sink, as the media engine's sink threads
// hand them over in a session, instead of through the run task.
Spread transport_latency(const std::vector<Unit>& mix, double seconds, bool tls, bool sink = false) {
  const std::size_t count = frames_in(mix, seconds);
  std::vector<Clock::time_point> sent(count), got(count);
  Rig rig(tls, 8000);
  const media::EsFrameSink direct = *rig.media->sink;
  std::promise<void> ready;
  std::thread client([&] {
    Reader r(connect_loopback(rig.port), tls);
    ready.set_value();
    read_frames(r, count, got);
  });
  ready.get_future().wait();
  wait_connected(rig);
  pace(mix, seconds, sent, [&](media::OutgoingFrame f) {
    if (sink)
      direct(std::move(f));
    else
      rig.send(std::move(f));
  });
  client.join();
  return latencies(sent, got);
}

// --- connect → first key frame ------------------------------------------------------------------

struct FirstFrame {
  std::vector<double> ms;
  double interval_ms = 0;
  bool all_key = true;
};

FirstFrame first_frames(bool tls, int rounds) {
  auto init = runtime_init();
  init.config.stream.video = media::CaptureSource::Test{};
  init.config.stream.audio = media::AudioSource::None{};
  init.config.stream.width = 640;
  init.config.stream.height = 360;
  init.config.stream.fps = kFps;
  init.config.stream.bitrate_kbps = 2000;
  init.config.es_stream_port = 0;
  init.config.es_stream_tls = tls;
  session::Runtime rt(std::move(init));
  RunLoop loop(rt);
  asio::co_spawn(loop.strand(), rt.start_es_stream(), asio::use_future).get();
  if (!rt.es()) die("es-stream start");
  const std::uint16_t port = rt.es()->transport.local_addr().port();
  loop.start();

  FirstFrame out;
  std::uint64_t first_pts = 0, last_pts = 0;
  int counted = 0;
  for (int i = 0; i < rounds; ++i) {
    // Connects land anywhere within the frame clock.
    std::this_thread::sleep_for(std::chrono::microseconds(100'000 + (i * 7919) % 33'333));
    const auto t0 = Clock::now();
    Reader r(connect_loopback(port), tls);
    esstream::FrameReader reader;
    std::vector<std::uint8_t> buf(1 << 16);
    bool first = true;
    for (int video = 0; video < 15;) {
      const std::size_t n = r.read(buf.data(), buf.size());
      if (n == 0) die("stream ended");
      const auto now = Clock::now();
      reader.push({buf.data(), n});
      while (auto f = reader.next_frame()) {
        if (!*f) break;
        if ((*f)->track != Track::Video) continue;
        if (first) {
          out.ms.push_back(std::chrono::duration<double, std::milli>(now - t0).count());
          out.all_key = out.all_key && (*f)->flags == esstream::kKeyFrameFlags;
          first = false;
        }
        if (video == 0) first_pts = (*f)->pts;
        last_pts = (*f)->pts;
        ++video;
      }
    }
    out.interval_ms += static_cast<double>(last_pts - first_pts) / 1000.0 / 14.0;
    ++counted;
  }
  out.interval_ms /= counted;
  loop.stop();
  asio::co_spawn(loop.strand(), rt.stop_es_stream("bench"), asio::use_future).get();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 10.0;
  log::set_filter(*log::Filter::parse("error"));
  signaling::tls::install_crypto_provider();
  const auto mix = gop();
  const auto wire = wire_bytes(mix);

  std::printf(
      "es-stream transport on loopback; the frame mix: per 2 s one 100 KB key frame, 59 delta frames of "
      "10 KB, 100 Opus packets of 200 B\n\n");

  // Throughput: the best of three runs each, alternating.
  double best[4] = {0, 0, 0, 0};
  for (int run = 0; run < 3; ++run) {
    best[0] = std::max(best[0], raw_tcp(wire, false));
    best[1] = std::max(best[1], transport(mix, wire.size(), false));
    best[2] = std::max(best[2], raw_tcp(wire, true));
    best[3] = std::max(best[3], transport(mix, wire.size(), true));
  }
  std::printf("throughput, %.1f MB queued at once, best of 3\n\n", static_cast<double>(wire.size()) / 1e6);
  std::printf("| %-34s | %8s | %14s |\n", "what", "GB/s", "vs reference");
  std::printf("|------------------------------------|----------|----------------|\n");
  std::printf("| %-34s | %8.2f | %14s |\n", "bare TCP socket (reference)", best[0], "1.00");
  std::printf("| %-34s | %8.2f | %14.2f |\n", "EsTransport, plain", best[1], best[1] / best[0]);
  std::printf("| %-34s | %8.2f | %14s |\n", "bare OpenSSL on the socket (ref.)", best[2], "1.00");
  std::printf("| %-34s | %8.2f | %14.2f |\n", "EsTransport, TLS", best[3], best[3] / best[2]);
  std::printf(
      "\nTLS / plain through the transport: %.2f (goal: at least 0.60); bare OpenSSL / bare TCP: %.2f\n\n",
      best[3] / best[1], best[2] / best[0]);
  if (argc > 2 && std::string_view(argv[2]) == "throughput") return 0;

  const auto raw = raw_latency(mix, seconds);
  const auto hops = handoff_latency(mix, seconds);
  const auto plain = transport_latency(mix, seconds, false);
  const auto tls = transport_latency(mix, seconds, true);
  const auto sink_plain = transport_latency(mix, seconds, false, true);
  const auto sink_tls = transport_latency(mix, seconds, true, true);
  std::printf(
      "latency per frame, paced at %d fps for %.0f s (%zu frames): sender's event to the receiver's read\n\n",
      kFps, seconds, raw.n);
  std::printf("| %-34s | %8s | %8s | %8s |\n", "what", "p50 µs", "p99 µs", "max µs");
  std::printf("|------------------------------------|----------|----------|----------|\n");
  auto row = [](const char* what, const Spread& s) {
    std::printf("| %-34s | %8.0f | %8.0f | %8.0f |\n", what, s.p50, s.p99, s.max);
  };
  row("write on a bare socket (reference)", raw);
  row("two hand-offs between tasks (ref.)", hops);
  row("run task + EsTransport, plain", plain);
  row("run task + EsTransport, TLS", tls);
  row("frame sink + EsTransport, plain", sink_plain);
  row("frame sink + EsTransport, TLS", sink_tls);
  std::printf(
      "\np99 through the transport: plain %.2f ms, TLS %.2f ms (goal: at most 2 ms); "
      "p99 / hand-off p99: plain %.1f, TLS %.1f\n\n",
      plain.p99 / 1000, tls.p99 / 1000, plain.p99 / hops.p99, tls.p99 / hops.p99);

  std::printf(
      "connect to first key frame, real es-stream (test picture 640x360 at %d fps), 10 connects each\n\n",
      kFps);
  std::printf("| %-10s | %9s | %9s | %16s | %18s |\n", "transport", "median ms", "max ms",
              "frame interval ms", "max / interval");
  std::printf("|------------|-----------|-----------|------------------|--------------------|\n");
  for (bool use_tls : {false, true}) {
    auto f = first_frames(use_tls, 10);
    auto ms = f.ms;
    std::sort(ms.begin(), ms.end());
    std::printf("| %-10s | %9.1f | %9.1f | %16.1f | %18.2f |%s\n", use_tls ? "TLS" : "plain",
                ms[ms.size() / 2], ms.back(), f.interval_ms, ms.back() / f.interval_ms,
                f.all_key ? "" : "  (a first frame was no key frame!)");
  }
  std::printf("\ngoal: at most 2 frame intervals\n");
  return 0;
}
