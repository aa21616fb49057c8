#pragma once
// What the encoder produces and what the process costs, sampled once a second for the interface.

#include <gst/gst.h>

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumora/core/clock.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::json {

// 32-bit figures are written with the shortest digits that read back as the same float ("37.5",
// "0.1"), not with those of the double they widen to.
template <>
struct Codec<float> {
  static bool read(const Value& v, float& out, Reader& r) {
    double d = 0;
    if (!Codec<double>::read(v, d, r)) return false;
    out = static_cast<float>(d);
    return true;
  }
  static void write(std::string& out, float v);
};

}  // namespace lumora::json

namespace lumora::media {

struct StreamStats {
  std::string encoder;
  bool hardware_encoder = false;
  std::uint64_t frames_encoded = 0;
  std::uint64_t bytes_encoded = 0;
  double fps = 0;
  double bitrate_kbps = 0;          // 1 kbit = 1000 bits
  float process_cpu_pct = 0;        // percent of one core
  float process_cpu_pct_total = 0;  // the same over the physical cores
  double uptime_secs = 0;
  std::string connection_state;
  std::uint64_t keyframes_requested = 0;

  friend bool operator==(const StreamStats&, const StreamStats&) = default;
};

// Every field, in declaration order.
constexpr auto describe(json::Tag<StreamStats>) {
  using R = StreamStats;
  return json::record<R>(
      "StreamStats", json::field("encoder", &R::encoder),
      json::field("hardware_encoder", &R::hardware_encoder),
      json::field("frames_encoded", &R::frames_encoded), json::field("bytes_encoded", &R::bytes_encoded),
      json::field("fps", &R::fps), json::field("bitrate_kbps", &R::bitrate_kbps),
      json::field("process_cpu_pct", &R::process_cpu_pct),
      json::field("process_cpu_pct_total", &R::process_cpu_pct_total),
      json::field("uptime_secs", &R::uptime_secs), json::field("connection_state", &R::connection_state),
      json::field("keyframes_requested", &R::keyframes_requested));
}

// Encoded buffers and their bytes since the stream was built; never reset.
struct EncodedCounter {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};

  // Counts every buffer that passes `pad` (the encoder's "src" pad). The probe shares `counter`.
  static void attach(const std::shared_ptr<EncodedCounter>& counter, GstPad* pad);
};

// The platform's view of a process's CPU use.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Physical cores of the machine; none when unknown.
  virtual std::optional<std::uint32_t> physical_cores() = 0;
  // Refreshes `pid` only and returns its CPU use in percent of one core since the previous call
  // for it (the first call: since the process started); none when the process is unknown.
  virtual std::optional<float> refresh_cpu_percent(pid_t pid) = 0;
};

// Reads /proc.
std::unique_ptr<ProcessInfo> make_proc_process_info();

class StatsSampler {
 public:
  explicit StatsSampler(std::shared_ptr<EncodedCounter> counter);
  StatsSampler(std::shared_ptr<EncodedCounter> counter, const Clock& clock,
               std::unique_ptr<ProcessInfo> system);

  // Rates are averages since the previous sample (the first: since creation). `encoder`,
  // `hardware_encoder`, `connection_state` and `keyframes_requested` are the caller's to fill.
  StreamStats sample();

 private:
  struct Last {
    Clock::time_point at;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
  };

  std::shared_ptr<EncodedCounter> counter_;
  const Clock& clock_;
  Clock::time_point started_;
  std::mutex last_mutex_;
  Last last_;
  std::mutex system_mutex_;
  std::unique_ptr<ProcessInfo> system_;
  pid_t pid_;
  float cores_;
};

}  // namespace lumora::media
