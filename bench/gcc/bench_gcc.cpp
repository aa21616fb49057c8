// Congestion control on a shaped link: a WebRTC sender with rtpgccbwe and a receiver in
// separate network namespaces, the path limited by tc tbf in phases. Prints per phase the
// estimate and the encoder's output against the capacity, how fast the estimate reached the
// new capacity, the loss the receiver reported and the 95th percentile of queuing delay.
//
//   bench_gcc [kbit/s:seconds ...]      (default 4000:20 1500:20 4000:20)
//
// Needs root (or user namespaces) for the namespaces; it runs itself under scripts/in-netns.

#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gcc_peer.hpp"
#include "lumora/media/init.hpp"
#include "lumora/testing/process.hpp"

namespace {

using namespace lumora::media::gcc::peer;
using namespace std::chrono_literals;

struct Phase {
  int kbps;
  int seconds;
};

// Times are in seconds since the phase began. The encoded byte count is a running total, so a rate
// comes from the difference of two ticks, not from one.
struct Tick {
  double t;
  double estimate_kbps;
  std::uint64_t encoded_bytes;
};

// One argument with a missing number, or with a zero or negative one, rejects the whole command
// line, so the code below can divide by the capacity. No arguments at all select the default
// phases.
std::optional<std::vector<Phase>> parse_phases(int argc, char** argv) {
  std::vector<Phase> phases;
  for (int i = 1; i < argc; ++i) {
    Phase p{};
    if (std::sscanf(argv[i], "%d:%d", &p.kbps, &p.seconds) != 2 || p.kbps <= 0 || p.seconds <= 0)
      return std::nullopt;
    phases.push_back(p);
  }
  if (phases.empty()) phases = {{4000, 20}, {1500, 20}, {4000, 20}};
  return phases;
}

// Takes its own copy because it sorts. The index is rounded down without interpolation: 100 values
// at q = 0.95 give 0.95 * 99 = 94.05, so element 94, the 95th smallest. An empty set gives 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// The dash stands for a mark the estimate did not reach in the phase, which keeps it apart from a
// mark reached at 0.0 s.
std::string seconds_or_dash(std::optional<double> s) {
  if (!s) return "    -";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5.1f", *s);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // Without the variable the process replaces itself with the script, handing over its whole
  // command line, argv[0] included. execv returns only on failure, so the two lines after it are
  // the error path.
  if (!std::getenv("LUMORA_IN_NETNS")) {
    std::vector<char*> args{const_cast<char*>(LUMORA_IN_NETNS_SCRIPT)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    // execv finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    ::execv(LUMORA_IN_NETNS_SCRIPT, args.data());
    std::perror("scripts/in-netns");
    return 1;
  }
  const auto phases = parse_phases(argc, argv);
  if (!phases) {
    std::fprintf(stderr, "usage: %s [kbit/s:seconds ...]\n", argv[0]);
    return 2;
  }
  if (auto r = lumora::media::init(); !r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  lumora::testing::TempDir dir;
  const auto socket = dir.path() / "signaling";
  // The socket listens before the link is given its path, so a connection cannot come too early.
  // The first phase's rate is also set before the sender exists, so the connection is made at that
  // capacity.
  const int listen_fd = listen_unix(socket);
  ShapedLink link(LUMORA_GCC_RECEIVER, socket);
  if (listen_fd < 0 || !link.ok() || !link.set_rate_kbps(phases->front().kbps)) {
    std::fprintf(stderr, "cannot set up the shaped link (needs ip, tc and network namespaces)\n");
    return 1;
  }
  const auto fd = accept_one(listen_fd, 10s);
  if (!fd) {
    std::fprintf(stderr, "the receiver did not connect\n");
    return 1;
  }
  Signaling signaling(*fd);
  const SenderOptions options{640, 360, 30, 300'000, 8'000'000, 4'800'000};
  Sender sender(options, signaling);
  // The handler is in place before the sender starts, so a reply to its first message has
  // somewhere to go.
  signaling.start([&](const std::string& line) { sender.on_signaling(line); });
  if (!sender.start() ||
      !lumora::testing::wait_until([&] { return sender.connection_state() == "connected"; }, 15s)) {
    std::fprintf(stderr, "no connection (state %s)\n", sender.connection_state().c_str());
    return 1;
  }

  std::printf(
      "640x360 at 30 fps, x264 ultrafast; rtpgccbwe min %u max %u start %u bit/s; "
      "encoder = estimate - 150 kbit/s (at least 300)\n",
      options.min_bitrate, options.max_bitrate, options.start_bitrate);
  std::printf("tc tbf on the sender's side: burst 32 kbit, latency 100 ms\n\n");

  struct Result {
    std::vector<Tick> ticks;
    std::vector<FeedbackSample> feedback;
  };
  std::vector<Result> results(phases->size());
  std::vector<double> phase_start(phases->size());
  for (std::size_t i = 0; i < phases->size(); ++i) {
    // The first phase's rate was already set along with the link.
    if (i > 0) link.set_rate_kbps((*phases)[i].kbps);
    sender.take_feedback();  // what was in flight belongs to the previous phase
    // Ticks and feedback are both measured against this value from the sender's clock; the steady
    // clock below only decides when the phase ends.
    phase_start[i] = sender.seconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds((*phases)[i].seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      results[i].ticks.push_back(
          {sender.seconds() - phase_start[i], sender.estimate() / 1000.0, sender.encoded_bytes()});
      // Feedback is collected at every tick and counted for the phase in which it is taken.
      auto fb = sender.take_feedback();
      results[i].feedback.insert(results[i].feedback.end(), fb.begin(), fb.end());
    }
  }
  sender.stop();
  signaling.stop();
  ::close(listen_fd);

  // One baseline serves the whole run, so a queue that lasts through an entire phase still shows
  // as delay. A constant offset between the two ends' clocks cancels in the subtraction. If every
  // packet was lost the start value stays, but then no delay is computed from it.
  double base_delay = 1e18;
  for (const auto& r : results)
    for (const auto& f : r.feedback)
      if (!f.lost) base_delay = std::min(base_delay, f.one_way_ms);

  std::printf("%5s %8s %9s %7s %9s %7s %8s %8s %8s %8s %7s %9s %7s %9s\n", "phase", "capacity", "mean est",
              "est/cap", "mean enc", "enc/cap", "settled", "t below", "t 90-100", "t >=80%", "loss %",
              "qdelay95", "loss %", "qdelay95");
  std::printf("%5s %8s %9s %7s %9s %7s %8s %8s %8s %8s %7s %9s %7s %9s\n", "", "kbit/s", "kbit/s", "",
              "kbit/s", "", "est/cap", "s", "s", "s", "", "ms", "settled", "settled");
  for (std::size_t i = 0; i < phases->size(); ++i) {
    const double cap = (*phases)[i].kbps;
    const auto& ticks = results[i].ticks;
    // The encoder rate divides by the time between the first and last tick, so a phase needs at
    // least two.
    if (ticks.size() < 2) continue;
    double est_sum = 0, settled_sum = 0;
    int settled_n = 0;
    std::optional<double> t_below, t_within, t_80;
    for (const auto& t : ticks) {
      est_sum += t.estimate_kbps;
      // A phase shorter than 5 s has no settled ticks; its settled ratio is printed as 0.
      if (t.t >= 5) settled_sum += t.estimate_kbps, ++settled_n;
      // Each mark keeps its first time only. With a capacity of 1500, an estimate falling from
      // 1600 to 1300 between ticks sets t_below and leaves t_within empty until a tick lands in
      // 1350 to 1500. After a drop in capacity t_80 is usually met at the first tick, after a rise
      // t_below is, so the direction of the change decides which column is telling.
      if (!t_below && t.estimate_kbps <= cap) t_below = t.t;
      if (!t_within && t.estimate_kbps <= cap && t.estimate_kbps >= 0.9 * cap) t_within = t.t;
      if (!t_80 && t.estimate_kbps >= 0.8 * cap) t_80 = t.t;
    }
    // Bytes to kbit/s over the span between the ticks: 3,750,000 bytes in 20 s are 30,000 kbit, so
    // 1500 kbit/s.
    const double enc_kbps = static_cast<double>(ticks.back().encoded_bytes - ticks.front().encoded_bytes) *
                            8 / 1000 / (ticks.back().t - ticks.front().t);
    // Over the whole phase and over its settled part.
    int lost[2] = {0, 0}, total[2] = {0, 0};
    std::vector<double> qdelay[2];
    for (const auto& f : results[i].feedback) {
      // A sample from the settled part counts in both sets, an earlier one only in the first.
      for (int part = 0; part < 2; ++part) {
        if (part == 1 && f.t - phase_start[i] < 5) continue;
        ++total[part];
        if (f.lost)
          ++lost[part];
        else
          qdelay[part].push_back(f.one_way_ms - base_delay);
      }
    }
    // Lost packets as a percentage, 3 of 200 giving 1.5; a part without feedback gives 0 instead
    // of dividing by zero.
    auto loss = [&](int part) { return total[part] ? 100.0 * lost[part] / total[part] : 0.0; };
    const double mean_est = est_sum / static_cast<double>(ticks.size());
    std::printf("%5zu %8.0f %9.0f %7.2f %9.0f %7.2f %8.2f %8s %8s %8s %7.2f %9.1f %7.2f %9.1f\n", i + 1, cap,
                mean_est, mean_est / cap, enc_kbps, enc_kbps / cap,
                settled_n ? settled_sum / settled_n / cap : 0, seconds_or_dash(t_below).c_str(),
                seconds_or_dash(t_within).c_str(), seconds_or_dash(t_80).c_str(), loss(0),
                percentile(qdelay[0], 0.95), loss(1), percentile(qdelay[1], 0.95));
  }
  std::printf(
      "\nsettled: from 5 s after the change on; t below / t 90-100 / t >=80%%: first time "
      "the estimate was at most the capacity / within 10 %% below it / at least 80 %% of it;\n"
      "loss and queuing delay from the receiver's transport-wide feedback (delay above the run's "
      "smallest one-way delay).\n");
  return 0;
}
