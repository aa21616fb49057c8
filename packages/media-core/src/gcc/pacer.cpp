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

}  // namespace lumora::media::gcc
