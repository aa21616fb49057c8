#pragma once
// The delay-based half of the estimator: packets are grouped into bursts, the change of one-way
// delay between groups is filtered into a trend, the trend is compared with an adaptive
// threshold, and an AIMD controller moves the rate from the resulting signal.

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "lumora/media/gcc/units.hpp"

namespace lumora::media::gcc {

enum class BandwidthUsage { normal, underusing, overusing };

// Timing of one completed group against the group before it.
struct GroupDelta {
  TimeDelta send_delta;
  TimeDelta arrival_delta;
  Timestamp arrival_time;  // of the completed group's last packet, on the receiver's clock
};

// Groups packets sent within one burst interval and reports the delta between consecutive
// groups. Packets that queued behind each other on the path arrive back to back; they are
// merged into the current group so that the queue draining does not look like a delay drop.
class InterArrival {
 public:
  static constexpr TimeDelta kBurst = TimeDelta::millis(5);
  static constexpr TimeDelta kMaxBurstSpan = TimeDelta::millis(100);
  // A jump this large between send and arrival spacing means a clock reset, not a queue.
  static constexpr TimeDelta kResetJump = TimeDelta::millis(3000);

  // Packets in send order.
  std::optional<GroupDelta> add(Timestamp send, Timestamp arrival);

 private:
  struct Group {
    Timestamp first_send, last_send, first_arrival, last_arrival;
  };
  bool belongs_to_current(Timestamp send, Timestamp arrival) const;

  std::optional<Group> current_;
  std::optional<Group> previous_;
};

// Least-squares slope of the smoothed accumulated delay over a window of groups.
class TrendlineFilter {
 public:
  static constexpr std::size_t kWindow = 20;
  static constexpr double kSmoothing = 0.9;
  static constexpr double kGain = 4.0;
  static constexpr int kMaxDeltas = 60;

  // Returns the modified trend, in the threshold's unit (ms).
  double update(const GroupDelta& delta);
  int num_deltas() const { return num_deltas_; }

 private:
  std::deque<std::pair<double, double>> samples_;  // (arrival ms since first, smoothed delay ms)
  std::optional<Timestamp> first_arrival_;
  double accumulated_ = 0;
  double smoothed_ = 0;
  double slope_ = 0;
  int num_deltas_ = 0;
};

// Compares the trend with a threshold that follows it: fast upwards, slowly downwards, so
// that a competing loss-based flow does not starve us and noise does not trigger decreases.
class OveruseDetector {
 public:
  static constexpr double kInitialThreshold = 12.5;
  static constexpr double kMinThreshold = 6;
  static constexpr double kMaxThreshold = 600;
  static constexpr double kUp = 0.0087;
  static constexpr double kDown = 0.039;
  static constexpr double kOutlier = 15;
  static constexpr TimeDelta kOveruseTime = TimeDelta::millis(10);

  BandwidthUsage detect(double trend, TimeDelta send_delta, int num_deltas, Timestamp now);
  BandwidthUsage state() const { return state_; }
  double threshold() const { return threshold_; }

 private:
  void adapt(double trend, Timestamp now);

  double threshold_ = kInitialThreshold;
  std::optional<Timestamp> last_adapt_;
  std::optional<TimeDelta> time_over_;
  int overuse_count_ = 0;
  double previous_trend_ = 0;
  BandwidthUsage state_ = BandwidthUsage::normal;
};

// Additive-increase / multiplicative-decrease on the detector's signal, bounded by what the
// receiver actually got.
class AimdRateControl {
 public:
  static constexpr double kBeta = 0.85;
  static constexpr double kBaseGrowth = 0.08;  // per second, far from the last known capacity
  static constexpr double kMaxGrowth = 0.30;
  // The longer the rate grows without any sign of congestion, the less the old capacity is
  // worth; growth speeds up so that a freed link is found again within seconds.
  static constexpr TimeDelta kGrowthDoubling = TimeDelta::millis(2000);
  static constexpr double kMaxOverAcked = 1.5;
  static constexpr TimeDelta kResponseBase = TimeDelta::millis(100);

  AimdRateControl(DataRate min, DataRate max, DataRate start);

  DataRate update(BandwidthUsage usage, std::optional<DataRate> acked, Timestamp now);
  DataRate estimate() const { return estimate_; }
  void set_estimate(DataRate rate);
  void set_bounds(DataRate min, DataRate max);
  void set_rtt(TimeDelta rtt) { rtt_ = rtt; }
  bool near_capacity(DataRate acked) const;

 private:
  enum class State { hold, increase, decrease };
  void on_decrease(DataRate acked);
  DataRate additive_step(TimeDelta since_last) const;

  DataRate min_, max_, estimate_;
  State state_ = State::increase;
  std::optional<Timestamp> last_change_;
  std::optional<Timestamp> last_decrease_;
  std::optional<Timestamp> growth_since_;
  std::optional<double> capacity_kbps_;  // average of the acked rates at decreases
  double capacity_var_ = 0.4;
  TimeDelta rtt_ = TimeDelta::millis(100);
};

// The pipeline of the four parts above.
class DelayBasedBwe {
 public:
  DelayBasedBwe(DataRate min, DataRate max, DataRate start) : aimd_(min, max, start) {}

  void on_packet(Timestamp send, Timestamp arrival);
  // Runs the rate controller once per feedback message, after its packets.
  DataRate update(std::optional<DataRate> acked, Timestamp now);

  AimdRateControl& aimd() { return aimd_; }
  const AimdRateControl& aimd() const { return aimd_; }

 private:
  InterArrival inter_arrival_;
  TrendlineFilter trendline_;
  OveruseDetector detector_;
  AimdRateControl aimd_;
  bool overuse_seen_ = false;
};

}  // namespace lumora::media::gcc
