#pragma once
// The bandwidth estimator: the smaller of the delay-based and the loss-based estimate, within
// the configured bounds, fed with transport-wide feedback.

#include <optional>
#include <span>

#include "lumora/media/gcc/delay_based.hpp"
#include "lumora/media/gcc/loss_based.hpp"
#include "lumora/media/gcc/units.hpp"

namespace lumora::media::gcc {

// One packet as the receiver reported it. The send time is on the sender's clock, the arrival
// on the receiver's; either may be unknown (a packet sent before we started tracking, a lost
// packet).
struct PacketResult {
  std::optional<Timestamp> send_time;
  std::optional<Timestamp> arrival;
  DataSize size;
};

struct EstimatorConfig {
  DataRate min = DataRate::kbps(100);
  DataRate max = DataRate::kbps(20000);
  DataRate start = DataRate::kbps(1000);
};

class Estimator {
 public:
  // Without feedback while we send, the path may be gone: halve the estimate once per timeout.
  static constexpr TimeDelta kFeedbackTimeout = TimeDelta::millis(1000);

  explicit Estimator(EstimatorConfig config);

  void on_packet_sent(Timestamp now);
  // One feedback message; `now` on the sender's clock. Packets in send order.
  void on_feedback(Timestamp now, std::span<const PacketResult> packets);
  void on_timer(Timestamp now);

  DataRate estimate() const { return estimate_; }
  DataRate min() const { return min_; }
  DataRate max() const { return max_; }

  void set_bounds(DataRate min, DataRate max);
  void set_estimate(DataRate rate);

 private:
  void combine();

  DataRate min_, max_, estimate_;
  DelayBasedBwe delay_;
  LossBasedBwe loss_;
  AckedBitrate acked_;
  std::optional<Timestamp> last_feedback_;
  std::optional<Timestamp> last_sent_;
  std::optional<Timestamp> last_timeout_cut_;
};

}  // namespace lumora::media::gcc
