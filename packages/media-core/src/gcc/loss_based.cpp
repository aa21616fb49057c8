/*
 * Measures the rate at which packets arrive and keeps an optional rate limit driven by loss. The
 * estimator feeds both from feedback reports, hands the measured rate to its delay-based side and
 * takes the lower of that side's estimate and the limit.
 */
#include <algorithm>
#include <cmath>

#include "lumora/media/gcc/loss_based.hpp"

namespace lumora::media::gcc {

void AckedBitrate::add_report(Timestamp first_arrival, Timestamp last_arrival, DataSize bytes_after_first) {
  if (last_arrival <= first_arrival) return;
  if (!first_) first_ = first_arrival;
  reports_.push_back({last_arrival, last_arrival - first_arrival, bytes_after_first});
  bytes_ += bytes_after_first;
  span_ += last_arrival - first_arrival;
  // The sums follow the deque, and the newest report is kept so that rate() has a positive span to
  // divide by.
  while (reports_.size() > 1 && last_arrival - reports_.front().last > kWindow) {
    bytes_ -= reports_.front().bytes;
    span_ -= reports_.front().span;
    reports_.pop_front();
  }
}

std::optional<DataRate> AckedBitrate::rate() const {
  if (!first_ || reports_.empty() || reports_.back().last - *first_ < kWindow) return std::nullopt;
  return bytes_ / span_;
}

bool LossBasedBwe::on_packets(int received, int lost, DataRate current, Timestamp now) {
  if (!interval_start_) interval_start_ = now;
  received_ += received;
  lost_ += lost;
  const TimeDelta elapsed = now - *interval_start_;
  const int total = received_ + lost_;
  if (total < kMinPackets || elapsed < kCutInterval) return false;
  const double loss = static_cast<double>(lost_) / total;
  // Heavy loss is acted on at once; the finer distinction between low and moderate loss
  // needs the longer interval, or the noise of a few packets decides.
  if (loss <= kHighLoss && elapsed < kInterval) return false;
  received_ = lost_ = 0;
  interval_start_ = now;
  clean_ = loss < kLowLoss ? clean_ + 1 : 0;
  if (loss > kHighLoss) {
    const DataRate basis = limit_ ? std::min(*limit_, current) : current;
    // A loss of 0.2 gives a factor of 0.9, so 1000 kbit/s becomes 900.
    limit_ = basis * (1 - 0.5 * loss);
    return true;
  }
  if (loss >= kLowLoss) {
    if (!limit_) limit_ = current;
  } else if (limit_ && clean_ >= kCleanToRelease) {
    limit_.reset();
  } else if (limit_) {
    // Growth counts at most one second, so a long gap between reports can't lift the limit in one
    // jump.
    limit_ = *limit_ * std::pow(kGrowthPerSecond, std::min(elapsed.secs(), 1.0));
  }
  return false;
}

void LossBasedBwe::release_if_above(DataRate rate) {
  // A limit at or above the given rate no longer restrains anything.
  if (limit_ && *limit_ >= rate) limit_.reset();
}

void LossBasedBwe::clamp_to(DataRate lo, DataRate hi) {
  if (limit_) limit_ = clamp(*limit_, lo, hi);
}

}  // namespace lumora::media::gcc
