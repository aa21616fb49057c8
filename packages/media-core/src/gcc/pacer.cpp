#include <algorithm>

#include "lumora/media/gcc/pacer.hpp"

namespace lumora::media::gcc {

DataRate Pacer::effective_rate(DataSize queued) const { return std::max(rate_, queued / kMaxQueueTime); }

Timestamp Pacer::next_send_time(Timestamp now, Timestamp enqueued) const {
  // A few milliseconds of credit let small packets (audio, RTX) through without a timer each.
  return std::max(now, std::min(drained_at_ - kBurst, enqueued + kMaxQueueTime));
}

void Pacer::on_sent(Timestamp now, DataSize size, DataSize queued_before) {
  drained_at_ = std::max(drained_at_, now) + transmission_time(size, effective_rate(queued_before));
}

bool RetransmissionBudget::allow(Timestamp now, DataSize size, DataRate estimate) {
  const DataRate rate = estimate * kShare;
  const std::int64_t depth = (rate * kDepth).bits();
  // The first repair finds a full budget.
  const TimeDelta since = last_ ? std::clamp(now - *last_, TimeDelta::zero(), kDepth) : kDepth;
  last_ = now;
  credit_bits_ = std::min(depth, credit_bits_ + (rate * since).bits());
  if (credit_bits_ < size.bits()) return false;
  credit_bits_ -= size.bits();
  return true;
}

}  // namespace lumora::media::gcc
