// WebRTC casts from a session in this process to headless Chromium on a host of its own (a second
// network namespace joined by a veth pair). The receiver page is loaded before each cast and joins
// the session's room as soon as the session has registered.
// The picture is an X screen region of 640x360 that shows noise (videotestsrc's snow in a window on
// Xvfb), so that the encoder needs every bit it is given; the sound is the test tone.
//
//   per cast, median and p95 over RUNS:   start_session → registered, registered → the receiver's
//                                          hello, hello → stream-started, stream-started → offer sent,
//                                          offer → connected, connected → first decoded frame,
//                                          start_session → first decoded frame
//   over 5 s, 2 s after the first frame:  Chromium's decoded frame rate and received bitrate, the
//                                          encoder's bitrate, against the configured ones; the
//                                          process's CPU, against the same capture and encode in
//                                          a bare GStreamer pipeline (gst-launch-1.0)
//   one cast over a link shaped by tbf 4 → 1.5 → 4 Mbit/s (8 s each, the last 12 s, a queue of
//                                          100 ms): the longest pause between decoded frames, what
//                                          crossed the link (the limit's own byte count) and what
//                                          the encoder gave in each phase against the link, the
//                                          time from the link's return until what crosses it is back
//                                          above 80 % of it, and the cast second by second
//
//   bench_session_webrtc_run BROWSER_DIR [RUNS [NARROW_KBPS]]
//       RUNS casts (default 8), the narrow phase at NARROW_KBPS (default 1500); in a private network
//       namespace, as the bench_session_webrtc target runs it
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_receiver.hpp"
#include "lumora/core/block_on.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/session/session.hpp"

namespace {

using namespace lumora;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using session::test::is_type;
using session::test::number;
using session::test::object;
using session::test::text;

constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kBitrateKbps = 4000;

using runtime::block_on;

// Wall-clock milliseconds: the page reports Date.now(), which is the same clock.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc.
double cpu_seconds_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The one-minute load average: figures of this kind move with what else the machine runs.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(v.size() - 1) + 0.5))];
}
double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

session::SessionConfig cast_config(std::uint32_t bitrate_kbps) {
  auto c = session::SessionConfig::defaults();
  c.mode = session::LanMode{.port = 0, .tls = true};
  c.device_name = "Bench";
  c.stream.video = media::CaptureSource::Screen{.display = 0, .region = media::Region{0, 0, 640, 360}};
  c.stream.audio = media::AudioSource::Test{};
  c.stream.width = 640;
  c.stream.height = 360;
  c.stream.fps = kFps;
  c.stream.bitrate_kbps = bitrate_kbps;
  c.stream.encoder = "x264enc";
  return c;
}

// The desktop's side of one cast as it happened, in wall-clock milliseconds.
struct Timeline {
  std::mutex mutex;
  double registered = 0, hello = 0, stream_started = 0, offer = 0, connected = 0;
  bool stopped = false;
  // The encoder's bitrate each second: (time, kbit/s).
  std::vector<media::StreamStats> sent;
  std::vector<double> sent_at;
  // The congestion controller's estimates of the link: (time, kbit/s).
  std::vector<std::pair<double, double>> estimates;
  std::vector<std::string> errors;
};

// The page's reports of one cast.
struct PageSample {
  double at, frames, kbps, longest_gap_ms, lost, pli, dropped;
};

struct Cast {
  double start = 0, first_frame = 0;
  std::shared_ptr<Timeline> desktop = std::make_shared<Timeline>();
  std::vector<PageSample> page;
};

class Bench {
 public:
  Bench(const session::test::ReceiverHost& host, std::string browser_dir)
      : browser_dir_(std::move(browser_dir)), browser_(host, browser_dir_) {}

  bool ready() { return browser_.ready(); }

  // One cast: from Session::start until `keep(cast)` says enough (it is asked at each page report
  // after the first decoded frame), then the stop.
  std::optional<Cast> cast(std::uint32_t bitrate_kbps, const std::function<bool(Cast&)>& keep) {
    // The receiver is ready before the session starts and joins the moment its room exists.
    browser_.open("file://" + browser_dir_ + "/index.html");
    if (!browser_.out().until([](const auto& o) { return is_type(o, "loaded"); }, 30s)) {
      std::fprintf(stderr, "the receiver page did not load\n%s", browser_.out().transcript().c_str());
      return std::nullopt;
    }
    Cast cast;
    auto timeline = cast.desktop;
    // The offer leaves through the signaling socket, and the congestion controller reports its
    // estimates of the link: their records mark the moments.
    log::ScopedSink records([timeline](const log::Record& r) {
      const bool offer = r.message == "send";
      const bool estimate = r.message == "GCC: оценка канала";
      if (!offer && !estimate) return;
      for (const auto& f : r.fields) {
        std::lock_guard lock(timeline->mutex);
        if (offer && f.key == "type" && f.value == "offer" && timeline->offer == 0)
          timeline->offer = now_ms();
        if (estimate && f.key == "estimate_kbps")
          timeline->estimates.emplace_back(now_ms(), std::stod(f.value));
      }
    });
    cast.start = now_ms();
    // No TV in these casts: without a session bus the LG manager's key store would try to start
    // one through the X server first.
    auto started = block_on(
        session::Session::start(cast_config(bitrate_kbps),
                                session::SessionOptions{.make_tv = [](const auto&) { return tv::no_tv(); }}));
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().to_string().c_str());
      return std::nullopt;
    }
    const auto status = started->object.status();
    if (status.ws_urls.empty()) {
      std::fprintf(stderr, "the session lists no signaling address\n");
      return std::nullopt;
    }
    const std::string ws_url = status.ws_urls[0];
    std::thread events([&, timeline, receiver = std::move(started->events)]() mutable {
      while (!receiver.drained()) {
        auto e = receiver.recv_for(100ms);
        if (!e) continue;
        const double at = now_ms();
        std::lock_guard lock(timeline->mutex);
        if (auto* r = std::get_if<session::event::Registered>(&*e)) {
          timeline->registered = at;
          browser_.join(ws_url, r->pair_code.value_or(r->room));
        } else if (std::holds_alternative<session::event::Hello>(*e)) {
          timeline->hello = at;
        } else if (std::holds_alternative<session::event::StreamStarted>(*e)) {
          timeline->stream_started = at;
        } else if (auto* c = std::get_if<session::event::ConnectionState>(&*e)) {
          if (c->state == "connected" && timeline->connected == 0) timeline->connected = at;
        } else if (auto* s = std::get_if<session::event::Stats>(&*e)) {
          timeline->sent.push_back(s->stream);
          timeline->sent_at.push_back(at);
        } else if (auto* error = std::get_if<session::event::Error>(&*e)) {
          timeline->errors.push_back(error->message);
        } else if (std::holds_alternative<session::event::Stopped>(*e)) {
          timeline->stopped = true;
          break;
        }
      }
    });

    bool ok = false;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = browser_.out().next(1s);
      if (!line) continue;
      const auto& o = object(*line);
      if (is_type(o, "first-frame")) cast.first_frame = number(o, "at");
      if (is_type(o, "stats") && cast.first_frame > 0) {
        cast.page.push_back({number(o, "at"), number(o, "framesDecoded"), number(o, "bitrateKbps"),
                             number(o, "longestGapMs"), number(o, "packetsLost"), number(o, "pliCount"),
                             number(o, "framesDropped")});
        if (!keep(cast)) {
          ok = true;
          break;
        }
      }
    }
    block_on(session::Session::stop(std::move(started->object)));
    events.join();
    for (const auto& e : timeline->errors) std::fprintf(stderr, "session error: %s\n", e.c_str());
    if (!ok) {
      std::fprintf(stderr, "the cast gave no decoded pictures in time\n%s",
                   browser_.out().transcript().c_str());
      return std::nullopt;
    }
    return cast;
  }

 private:
  std::string browser_dir_;
  session::test::Browser browser_;
};

// The encoder's mean bitrate over the reports in [from, to).
double sent_between(const Timeline& t, double from, double to,
                    double media::StreamStats::*field = &media::StreamStats::bitrate_kbps) {
  std::vector<double> v;
  for (std::size_t i = 0; i < t.sent.size(); ++i)
    if (t.sent_at[i] >= from && t.sent_at[i] < to) v.push_back(t.sent[i].*field);
  return mean(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_session_webrtc_run BROWSER_DIR [RUNS [NARROW_KBPS]]\n");
    return 2;
  }
  const std::string browser_dir = std::filesystem::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const std::uint32_t narrow_kbps =
      argc > 3 ? static_cast<std::uint32_t>(std::max(100, std::atoi(argv[3]))) : 1500;
  const double load_at_start = load_average();
  log::set_filter(*log::Filter::parse("off"));

  // The screen: noise in a 640x360 window at the top left corner of an X server of its own.
  testing::Xvfb xvfb(1280, 800);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  const std::string snow =
      "videotestsrc pattern=snow is-live=true ! video/x-raw,width=640,height=360,framerate=30/1 ! ximagesink";
  testing::Process noise({"sh", "-c", "exec gst-launch-1.0 -q " + snow},
                         {.env = {{"DISPLAY", xvfb.display()}}});
  std::this_thread::sleep_for(1s);

  session::test::ReceiverHost host;
  Bench bench(host, browser_dir);
  if (!bench.ready()) {
    std::fprintf(stderr, "chromium did not start\n");
    return 1;
  }

  // --- timings, frame rate, bitrate and CPU ---
  std::vector<double> start_registered, registered_hello, hello_started, started_offer, offer_connected,
      connected_frame, start_frame;
  std::vector<double> fps, received, sent, cpu;
  for (int i = 0; i < runs; ++i) {
    double window_from = 0, cpu_from = 0, frames_from = 0;
    auto cast = bench.cast(kBitrateKbps, [&](Cast& c) {
      const PageSample& s = c.page.back();
      if (window_from == 0 && s.at >= c.first_frame + 2000) {
        window_from = s.at;
        frames_from = s.frames;
        cpu_from = cpu_seconds_self();
        return true;
      }
      if (window_from == 0 || s.at < window_from + 5000) return true;
      const double seconds = (s.at - window_from) / 1000;
      fps.push_back((s.frames - frames_from) / seconds);
      cpu.push_back(100 * (cpu_seconds_self() - cpu_from) / seconds);
      std::vector<double> kbps;
      for (const auto& p : c.page)
        if (p.at > window_from) kbps.push_back(p.kbps);
      received.push_back(mean(kbps));
      std::lock_guard lock(c.desktop->mutex);
      sent.push_back(sent_between(*c.desktop, window_from, s.at));
      return false;
    });
    if (!cast) return 1;
    const Timeline& t = *cast->desktop;
    start_registered.push_back(t.registered - cast->start);
    registered_hello.push_back(t.hello - t.registered);
    hello_started.push_back(t.stream_started - t.hello);
    started_offer.push_back(t.offer - t.stream_started);
    offer_connected.push_back(t.connected - t.offer);
    connected_frame.push_back(cast->first_frame - t.connected);
    start_frame.push_back(cast->first_frame - cast->start);
  }

  // --- the same capture and encode without the session: a bare GStreamer pipeline ---
  double bare_cpu = 0;
  {
    const std::string pipeline = fmt::format(
        "ximagesrc use-damage=false startx=0 starty=0 endx=639 endy=359 ! videorate ! "
        "video/x-raw,framerate={}/1 ! videoconvert ! videoscale ! "
        "video/x-raw,format=I420,width=640,height=360 ! "
        "x264enc tune=zerolatency speed-preset=veryfast bitrate={} key-int-max={} bframes=0 "
        "sliced-threads=true "
        "vbv-buf-capacity=250 option-string=scenecut=0 ! fakesink sync=false "
        "audiotestsrc is-live=true freq=440 volume=0.1 ! audioconvert ! audioresample ! opusenc ! fakesink",
        kFps, kBitrateKbps, kFps * 2);
    testing::Process bare({"sh", "-c", "exec gst-launch-1.0 -q " + pipeline},
                          {.env = {{"DISPLAY", xvfb.display()}}, .quiet = true});
    std::this_thread::sleep_for(2s);
    const double from = cpu_seconds_of(bare.pid());
    std::this_thread::sleep_for(5s);
    bare_cpu = 100 * (cpu_seconds_of(bare.pid()) - from) / 5;
  }

  // --- a link that narrows and widens again ---
  constexpr std::uint32_t kWide = 4000, kQueueMs = 100;
  host.shape(kWide, kQueueMs);
  double narrowed = 0, widened = 0, longest_gap = 0;
  // Each second of the cast as the page saw it, with the link's counters at that moment.
  std::vector<std::pair<PageSample, session::test::ReceiverHost::LinkCounters>> series;
  std::optional<Cast> shaped = bench.cast(kBitrateKbps, [&](Cast& c) {
    const PageSample& s = c.page.back();
    if (narrowed == 0 && s.at >= c.first_frame + 8000) {
      host.shape(narrow_kbps, kQueueMs);
      narrowed = now_ms();
    } else if (narrowed > 0 && widened == 0 && s.at >= narrowed + 8000) {
      host.shape(kWide, kQueueMs);
      widened = now_ms();
    }
    longest_gap = std::max(longest_gap, s.longest_gap_ms);
    series.emplace_back(s, host.counters());
    return widened == 0 || s.at < widened + 12000;
  });
  if (!shaped) return 1;
  // Per second of the cast: what crossed the link (kbit/s, from the limit's own byte count).
  std::vector<double> link_sent(series.size(), 0);
  for (std::size_t i = 1; i < series.size(); ++i) {
    const double seconds = (series[i].first.at - series[i - 1].first.at) / 1000;
    link_sent[i] = static_cast<double>(series[i].second.sent_bytes - series[i - 1].second.sent_bytes) * 8 /
                   1000 / seconds;
  }
  // Each phase without its first two seconds, while the estimate moves.
  auto phase = [&](double from, double to) {
    std::vector<double> link, encoder;
    for (std::size_t i = 1; i < series.size(); ++i) {
      const double at = series[i].first.at;
      if (at < from + 2000 || at >= to) continue;
      link.push_back(link_sent[i]);
      std::lock_guard lock(shaped->desktop->mutex);
      encoder.push_back(sent_between(*shaped->desktop, series[i - 1].first.at, at));
    }
    return std::pair{mean(link), mean(encoder)};
  };
  const auto wide = phase(shaped->first_frame, narrowed);
  const auto narrow = phase(narrowed, widened);
  const auto rewide = phase(widened, widened + 12000);
  double back_after = -1;
  for (std::size_t i = 1; i < series.size(); ++i)
    if (series[i].first.at > widened && link_sent[i] >= 0.8 * kWide) {
      back_after = (series[i].first.at - widened) / 1000;
      break;
    }

  std::printf("%ld cores, load average %.1f at the start and %.1f at the end\n\n",
              sysconf(_SC_NPROCESSORS_ONLN), load_at_start, load_average());
  std::printf("session → Chromium over WebRTC, %d casts (ms)            %10s %10s\n", runs, "median", "p95");
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("  %-58s %10.1f %10.1f\n", name, median(v), p95(v));
  };
  row("start_session → registered", start_registered);
  row("registered → the receiver's hello (it joins at once)", registered_hello);
  row("hello → stream-started", hello_started);
  row("stream-started → offer sent", started_offer);
  row("offer sent → connected", offer_connected);
  row("connected → first decoded frame", connected_frame);
  row("start_session → first decoded frame (goal ≤ 1000)", start_frame);

  std::printf("\n5 s of each cast, 2 s after its first frame (median)    %10s %10s %10s\n", "measured",
              "reference", "ratio");
  auto ratio = [](const char* name, double measured, double reference) {
    std::printf("  %-58s %10.1f %10.1f %10.3f\n", name, measured, reference,
                reference ? measured / reference : 0);
  };
  ratio("Chromium's decoded fps / configured (goal ≥ 0.97)", median(fps), kFps);
  ratio("Chromium's received kbit/s / configured", median(received), kBitrateKbps);
  ratio("encoder's kbit/s / configured", median(sent), kBitrateKbps);
  ratio("process CPU, % of one core / bare gst-launch-1.0", median(cpu), bare_cpu);

  std::printf("\nlink shaped by tbf %u → %u → %u kbit/s, queue %u ms         %10s %10s %10s\n", kWide,
              narrow_kbps, kWide, kQueueMs, "measured", "link", "ratio");
  ratio("sent over the link, kbit/s: first wide phase", wide.first, kWide);
  ratio("  from the encoder", wide.second, kWide);
  ratio("sent over the link, kbit/s: narrow phase", narrow.first, narrow_kbps);
  ratio("  from the encoder", narrow.second, narrow_kbps);
  ratio("sent over the link, kbit/s: wide again", rewide.first, kWide);
  ratio("  from the encoder", rewide.second, kWide);
  std::printf("  %-58s %10.0f\n", "longest pause between decoded frames, ms (goal ≤ 1000)", longest_gap);
  if (back_after < 0) {
    std::printf("  %-58s %10s\n", "link back → sent > 80 % of it, s (goal ≤ 8)", "never");
  } else {
    std::printf("  %-58s %10.1f\n", "link back → sent > 80 % of it, s (goal ≤ 8)", back_after);
  }
  std::printf(
      "\n  that cast second by second: s since its first frame; the link's kbit/s, the congestion\n"
      "  controller's last estimate and what crossed the link; the encoder's frames and kbit/s; the\n"
      "  frames Chromium decoded and dropped, the packets it lost and the key frames it asked for; the\n"
      "  packets the link dropped\n"
      "       s   link  estim  sent   enc fps  kbit/s  decoded dropped lost  pli  link drops\n");
  for (std::size_t i = 1; i < series.size(); ++i) {
    const auto& [now, link_now] = series[i];
    const auto& [before, link_before] = series[i - 1];
    const double link = now.at >= widened ? kWide : now.at >= narrowed ? narrow_kbps : kWide;
    std::lock_guard lock(shaped->desktop->mutex);
    double estimate = 0;
    for (const auto& [at, kbps] : shaped->desktop->estimates)
      if (at < now.at) estimate = kbps;
    std::printf("  %6.1f %6.0f %6.0f %5.0f %7.0f %7.0f %8.0f %7.0f %4.0f %4.0f %11llu\n",
                (now.at - shaped->first_frame) / 1000, link, estimate, link_sent[i],
                sent_between(*shaped->desktop, before.at, now.at, &media::StreamStats::fps),
                sent_between(*shaped->desktop, before.at, now.at), now.frames - before.frames,
                now.dropped - before.dropped, now.lost - before.lost, now.pli - before.pli,
                static_cast<unsigned long long>(link_now.dropped_packets - link_before.dropped_packets));
  }
  return 0;
}
