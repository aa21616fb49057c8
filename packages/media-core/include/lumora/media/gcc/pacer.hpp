#pragma once
// Spreads packets at a multiple of the estimate so that an encoder's burst (a key frame) does
// not land on the bottleneck at once and fill its queue.

#include "lumora/media/gcc/units.hpp"

namespace lumora::media::gcc {

class Pacer {
 public:
  static constexpr double kFactor = 1.5;
  // No packet waits here longer than this; the pacing rate rises with the queue so that it
  // rarely comes to that. The pacer delays, it never drops.
  static constexpr TimeDelta kMaxQueueTime = TimeDelta::millis(250);
  static constexpr TimeDelta kBurst = TimeDelta::millis(5);

  void set_estimate(DataRate estimate) { rate_ = estimate * kFactor; }
  DataRate pacing_rate() const { return rate_; }

  // When the next packet, queued at `enqueued`, may leave.
  Timestamp next_send_time(Timestamp now, Timestamp enqueued) const;
  void on_sent(Timestamp now, DataSize size, DataSize queued_before);

 private:
  DataRate effective_rate(DataSize queued) const;

  DataRate rate_ = DataRate::kbps(1000);
  Timestamp drained_at_;  // when everything sent so far has left at the pacing rate
};

}  // namespace lumora::media::gcc
