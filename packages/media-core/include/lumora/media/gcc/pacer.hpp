#pragma once
// Spreads packets at a multiple of the estimate so that an encoder's burst (a key frame) does
// not land on the bottleneck at once and fill its queue.

#include <optional>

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

// Bounds what retransmissions may add to the media. The receiver asks again for a packet each
// round trip until it comes, and every request is answered; on a link that drops because it is
// full, the repairs are dropped too and ask for more, until they outnumber the media many times.
// Repairs get a share of the estimate; those beyond it are not sent.
class RetransmissionBudget {
 public:
  static constexpr double kShare = 0.25;
  // The most that may be sent at once after a quiet spell.
  static constexpr TimeDelta kDepth = TimeDelta::millis(250);

  // Whether a retransmission of `size` may go now; if so, it is charged.
  bool allow(Timestamp now, DataSize size, DataRate estimate);

 private:
  std::int64_t credit_bits_ = 0;
  std::optional<Timestamp> last_;
};

}  // namespace lumora::media::gcc
