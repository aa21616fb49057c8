#pragma once
// The loss-based half of the estimator and the measurement of what the receiver got.

#include <deque>
#include <optional>

#include "lumora/media/gcc/units.hpp"

namespace lumora::media::gcc {

// Rate at which the receiver got our packets, over the feedback reports of a sliding window
// of its arrival times. Each report counts only over the time it spans, so a lost report
// leaves a gap instead of making the rate look lower.
class AckedBitrate {
 public:
  static constexpr TimeDelta kWindow = TimeDelta::millis(500);

  // One report: the first and last arrival in it and the bytes of all but its first packet.
  void add_report(Timestamp first_arrival, Timestamp last_arrival, DataSize bytes_after_first);
  // Nothing until the window has been covered once.
  std::optional<DataRate> rate() const;

 private:
  struct Report {
    Timestamp last;
    TimeDelta span;
    DataSize bytes;
  };
  std::deque<Report> reports_;
  DataSize bytes_;
  TimeDelta span_;
  std::optional<Timestamp> first_;
};

// Reacts to the loss fraction of each interval: above 10 % it cuts the rate by half the loss,
// below 2 % it lets the rate grow by 5 % a second until it no longer limits; in between it
// holds the rate where it is. After a few clean intervals in a row the loss is over and the
// limit goes: the delay-based side sees the queue again and finds a freed link far faster.
class LossBasedBwe {
 public:
  static constexpr double kHighLoss = 0.10;
  static constexpr double kLowLoss = 0.02;
  static constexpr double kGrowthPerSecond = 1.05;
  static constexpr TimeDelta kInterval = TimeDelta::millis(1000);
  static constexpr TimeDelta kCutInterval = TimeDelta::millis(200);
  static constexpr int kMinPackets = 20;
  static constexpr int kCleanToRelease = 2;

  // Counts reported packets; evaluates once an interval has enough of them. `current` is the
  // estimate in force, the one a cut applies to. True when the rate was cut.
  bool on_packets(int received, int lost, DataRate current, Timestamp now);

  // The limit, or nothing while loss is low and the delay-based side alone decides.
  std::optional<DataRate> limit() const { return limit_; }
  void release_if_above(DataRate rate);
  void clamp_to(DataRate lo, DataRate hi);
  void reset() {
    limit_.reset();
    clean_ = 0;
  }

 private:
  std::optional<DataRate> limit_;
  std::optional<Timestamp> interval_start_;
  int received_ = 0;
  int lost_ = 0;
  int clean_ = 0;  // low-loss intervals in a row
};

}  // namespace lumora::media::gcc
