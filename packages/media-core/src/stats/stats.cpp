/*
 * Measures the outgoing stream and the process that produces it. A pad probe adds each encoded
 * buffer to an EncodedCounter, and StatsSampler turns the growth between two samples into frame
 * rate and bitrate. CPU load comes from /proc through ProcessInfo, which tests or other platforms
 * can replace by way of the second constructor. The counter is shared between the streaming thread
 * and the sampler through atomics, while each sampler's previous reading sits behind a mutex.
 */
#include "lumora/media/stats.hpp"

#include "lumora/media/gst.hpp"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lumora::media {
namespace {

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& counter = **static_cast<std::shared_ptr<EncodedCounter>*>(data);
  // Relaxed order is enough: the two totals are independent statistics and no other data is
  // published through them.
  counter.frames.fetch_add(1, std::memory_order_relaxed);
  counter.bytes.fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

// Boot time, because the kernel gives a process's start time in /proc/<pid>/stat relative to boot;
// the two can be subtracted directly.
double boot_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class ProcProcessInfo final : public ProcessInfo {
 public:
  // Counts distinct (physical id, core id) pairs, so hyper-threads of one core collapse: 8 logical
  // processors on 4 cores give 4. Where cpuinfo has no "core id" lines the result is empty.
  std::optional<std::uint32_t> physical_cores() override {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, physical = "0";
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
      std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
      if (key == "physical id") physical = value;
      if (key == "core id") cores.emplace(physical, value);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(cores.size());
  }

  // The first reading averages over the process's whole life; later ones cover the time since the
  // previous call. With 3 CPU seconds used in 2 wall seconds the result is 150, so several busy
  // threads exceed 100.
  std::optional<float> refresh_cpu_percent(pid_t pid) override {
    auto times = read_times(pid);
    if (!times) {
      previous_.erase(pid);
      return std::nullopt;
    }
    double now = boot_seconds();
    auto [cpu, started] = *times;
    auto it = previous_.find(pid);
    double wall, used;
    // A different start time under the same pid means the number was reused by a new process,
    // whose CPU time must not be compared with the old one's.
    if (it == previous_.end() || it->second.started != started) {
      wall = now - started;
      used = cpu;
    } else {
      wall = now - it->second.at;
      used = cpu - it->second.cpu;
    }
    previous_[pid] = {now, cpu, started};
    if (wall <= 0 || used < 0) return 0.0f;
    return static_cast<float>(used / wall * 100.0);
  }

 private:
  struct Seen {
    double at;       // boot-time seconds
    double cpu;      // user + system seconds
    double started;  // boot-time seconds at process start
  };

  // (user + system CPU seconds, start time in boot-time seconds) from /proc/<pid>/stat.
  static std::optional<std::pair<double, double>> read_times(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name in parentheses may itself hold blanks and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // Fields from the state on: utime and stime are the 12th and 13th, starttime the 20th.
    if (fields.size() < 20) return std::nullopt;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    try {
      // The list begins at the state, the third field of the file, so index 11 is field 14. Times
      // are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
      double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
      return std::make_pair(cpu, std::stod(fields[19]) / ticks);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::map<pid_t, Seen> previous_;
};

}  // namespace

void EncodedCounter::attach(const std::shared_ptr<EncodedCounter>& counter, GstPad* pad) {
  // The probe owns a heap copy of the shared pointer, freed with the probe, so the counter
  // outlives the sampler if the pad does.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer,
                    new std::shared_ptr<EncodedCounter>(counter), destroy<std::shared_ptr<EncodedCounter>>);
}

std::unique_ptr<ProcessInfo> make_proc_process_info() { return std::make_unique<ProcProcessInfo>(); }

StatsSampler::StatsSampler(std::shared_ptr<EncodedCounter> counter)
    : StatsSampler(std::move(counter), SystemClock::instance(), make_proc_process_info()) {}

StatsSampler::StatsSampler(std::shared_ptr<EncodedCounter> counter, const Clock& clock,
                           std::unique_ptr<ProcessInfo> system)
    : counter_(std::move(counter)),
      clock_(clock),
      started_(clock.now()),
      last_{started_},
      system_(std::move(system)),
      pid_(getpid()) {
  auto cores = system_->physical_cores();
  // An unknown core count becomes 1, which keeps the division in sample() defined.
  cores_ = cores && *cores > 0 ? static_cast<float>(*cores) : 1.0f;
}

// Rates cover the time since the previous sample, or since construction for the first. With 120
// frames and 1,250,000 bytes over 2 s this gives 60 fps and 5000 kbit/s. If no time has passed the
// rates keep their defaults.
StreamStats StatsSampler::sample() {
  StreamStats stats;
  Clock::time_point now = clock_.now();
  std::uint64_t frames = counter_->frames.load(std::memory_order_relaxed);
  std::uint64_t bytes = counter_->bytes.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(last_mutex_);
    double dt = seconds_between(last_.at, now);
    if (dt > 0) {
      stats.fps = static_cast<double>(frames - last_.frames) / dt;
      stats.bitrate_kbps = static_cast<double>(bytes - last_.bytes) * 8.0 / 1000.0 / dt;
    }
    last_ = {now, frames, bytes};
  }
  float cpu;
  {
    // A separate mutex, so reading /proc does not hold up a caller that only needs the counters'
    // last values.
    std::lock_guard lock(system_mutex_);
    cpu = system_->refresh_cpu_percent(pid_).value_or(0.0f);
  }
  stats.frames_encoded = frames;
  stats.bytes_encoded = bytes;
  stats.process_cpu_pct = cpu;
  stats.process_cpu_pct_total = cpu / cores_;
  stats.uptime_secs = seconds_between(started_, now);
  return stats;
}

}  // namespace lumora::media

namespace lumora::json {

// Goes through the shortest text that identifies the float, so 0.1f is written as 0.1 and not as
// the widened 0.10000000149. Infinities and NaN go straight to write_double.
void Codec<float>::write(std::string& out, float v) {
  if (!std::isfinite(v)) return write_double(out, v);
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double widened = 0;
  std::from_chars(buf, end, widened);
  write_double(out, widened);
}

}  // namespace lumora::json
