/*
 * Estimates a sending rate from how packet delays change. on_packet() gathers packets into bursts,
 * and when a burst closes, the change in spacing passes through a trend filter to a detector that
 * compares it with an adaptive threshold. update(), called separately, turns the detected state
 * and the acknowledged rate into a new estimate. Overuse seen between two updates is remembered,
 * so a short episode is not lost.
 */
#include <algorithm>
#include <cmath>

#include "lumora/media/gcc/delay_based.hpp"

namespace lumora::media::gcc {

// Packets sent close together form one group. So do packets that arrive closer together than they
// were sent, as when a queue releases them at once: sent 10 ms apart but received 1 ms apart gives
// -9. The limit on the total span stops such a group from growing forever.
bool InterArrival::belongs_to_current(Timestamp send, Timestamp arrival) const {
  if (send - current_->first_send <= kBurst) return true;
  const TimeDelta arrival_gap = arrival - current_->last_arrival;
  const TimeDelta send_gap = send - current_->last_send;
  return arrival_gap - send_gap < TimeDelta::zero() && arrival_gap <= kBurst &&
         arrival - current_->first_arrival < kMaxBurstSpan;
}

// A delta compares two closed groups, so the first can appear with the packet that opens the
// third. Groups last sent at 0 and 20 ms and last received at 100 and 125 ms give deltas of 20 and
// 25.
std::optional<GroupDelta> InterArrival::add(Timestamp send, Timestamp arrival) {
  if (!current_) {
    current_ = Group{send, send, arrival, arrival};
    return std::nullopt;
  }
  // Sent before the current group began: reordered feedback of a group already closed.
  if (send < current_->first_send) return std::nullopt;
  if (belongs_to_current(send, arrival)) {
    current_->last_send = std::max(current_->last_send, send);
    current_->last_arrival = std::max(current_->last_arrival, arrival);
    return std::nullopt;
  }
  std::optional<GroupDelta> delta;
  if (previous_) {
    const TimeDelta send_delta = current_->last_send - previous_->last_send;
    const TimeDelta arrival_delta = current_->last_arrival - previous_->last_arrival;
    const TimeDelta variation = arrival_delta - send_delta;
    // A jump this large suggests a clock or stream change, not queueing. Both groups are
    // forgotten, so comparison restarts from this packet.
    if (variation > kResetJump || variation < -kResetJump) {
      previous_.reset();
      current_ = Group{send, send, arrival, arrival};
      return std::nullopt;
    }
    // A group that arrived before its predecessor tells nothing about queues.
    if (arrival_delta >= TimeDelta::zero())
      delta = GroupDelta{send_delta, arrival_delta, current_->last_arrival};
  }
  previous_ = current_;
  current_ = Group{send, send, arrival, arrival};
  return delta;
}

// Fits a least-squares line through smoothed accumulated delay against arrival time; a positive
// slope means a growing queue. Until the window is full, the slope keeps its previous value.
double TrendlineFilter::update(const GroupDelta& delta) {
  num_deltas_ = std::min(num_deltas_ + 1, 1000);
  if (!first_arrival_) first_arrival_ = delta.arrival_time;
  accumulated_ += (delta.arrival_delta - delta.send_delta).ms();
  smoothed_ = kSmoothing * smoothed_ + (1 - kSmoothing) * accumulated_;
  samples_.emplace_back((delta.arrival_time - *first_arrival_).ms(), smoothed_);
  if (samples_.size() > kWindow) samples_.pop_front();
  if (samples_.size() == kWindow) {
    double mean_x = 0, mean_y = 0;
    for (const auto& [x, y] : samples_) mean_x += x, mean_y += y;
    mean_x /= samples_.size();
    mean_y /= samples_.size();
    double num = 0, den = 0;
    for (const auto& [x, y] : samples_) {
      num += (x - mean_x) * (y - mean_y);
      den += (x - mean_x) * (x - mean_x);
    }
    // The denominator is zero when all arrival times in the window are equal; the old slope is
    // then kept.
    if (den != 0) slope_ = num / den;
  }
  // Scaling by the number of deltas, up to a cap, mutes the trend while there is little evidence.
  return std::min(num_deltas_, kMaxDeltas) * slope_ * kGain;
}

BandwidthUsage OveruseDetector::detect(double trend, TimeDelta send_delta, int num_deltas, Timestamp now) {
  if (num_deltas < 2) return BandwidthUsage::normal;
  if (trend > threshold_) {
    // The first sample over the threshold counts for half its interval: with 20 ms deltas the
    // total runs 10, 30, 50. Overuse also needs a second sample and a trend that is not falling;
    // until then state_ keeps its earlier value.
    time_over_ = time_over_ ? *time_over_ + send_delta : send_delta / 2;
    ++overuse_count_;
    if (*time_over_ > kOveruseTime && overuse_count_ > 1 && trend >= previous_trend_) {
      time_over_ = TimeDelta::zero();
      overuse_count_ = 0;
      state_ = BandwidthUsage::overusing;
    }
  } else if (trend < -threshold_) {
    time_over_.reset();
    overuse_count_ = 0;
    state_ = BandwidthUsage::underusing;
  } else {
    time_over_.reset();
    overuse_count_ = 0;
    state_ = BandwidthUsage::normal;
  }
  previous_trend_ = trend;
  // Adapting after the decision means this sample was judged against the threshold that preceded
  // it.
  adapt(trend, now);
  return state_;
}

void OveruseDetector::adapt(double trend, Timestamp now) {
  if (!last_adapt_) last_adapt_ = now;
  const double magnitude = std::fabs(trend);
  // A spike far above the threshold is a sudden event (a cross-traffic burst, a route change);
  // following it would blind the detector for seconds.
  if (magnitude > threshold_ + kOutlier) {
    // Moving the time forward even when skipping keeps the spike's duration out of the next step.
    last_adapt_ = now;
    return;
  }
  const double k = magnitude < threshold_ ? kDown : kUp;
  // The cap keeps a long silence from moving the threshold in one leap.
  const double dt_ms = std::min((now - *last_adapt_).ms(), 100.0);
  threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * dt_ms, kMinThreshold, kMaxThreshold);
  last_adapt_ = now;
}

AimdRateControl::AimdRateControl(DataRate min, DataRate max, DataRate start)
    : min_(min), max_(std::max(min, max)), estimate_(clamp(start, min_, max_)) {}

void AimdRateControl::set_estimate(DataRate rate) {
  estimate_ = clamp(rate, min_, max_);
  growth_since_.reset();
}

void AimdRateControl::set_bounds(DataRate min, DataRate max) {
  min_ = min;
  max_ = std::max(min, max);
  estimate_ = clamp(estimate_, min_, max_);
}

bool AimdRateControl::near_capacity(DataRate acked) const {
  if (!capacity_kbps_) return false;
  // The variance is kept relative to capacity. At 1000 kbps and 0.4, sigma is sqrt(400) = 20, so
  // rates within 60 kbps count as near.
  const double sigma = std::sqrt(capacity_var_ * *capacity_kbps_);
  return std::fabs(acked.kbps_f() - *capacity_kbps_) <= 3 * sigma;
}

void AimdRateControl::on_decrease(DataRate acked) {
  const double kbps = acked.kbps_f();
  if (capacity_kbps_) {
    const double sigma = std::sqrt(capacity_var_ * *capacity_kbps_);
    // A rate far below the average means the link has changed, so averaging restarts from it.
    // Otherwise it moves 5%: 1000 with a sample of 960 becomes 998.
    if (kbps < *capacity_kbps_ - 3 * sigma) capacity_kbps_.reset();
  }
  constexpr double kAlpha = 0.05;
  capacity_kbps_ = capacity_kbps_ ? (1 - kAlpha) * *capacity_kbps_ + kAlpha * kbps : kbps;
  const double norm = std::max(*capacity_kbps_, 1.0);
  const double dev = *capacity_kbps_ - kbps;
  capacity_var_ = std::clamp((1 - kAlpha) * capacity_var_ + kAlpha * dev * dev / norm, 0.4, 2.5);
}

DataRate AimdRateControl::additive_step(TimeDelta since_last) const {
  // Half a packet per response time, the packet size taken from a 30 fps frame.
  const TimeDelta response = kResponseBase + rtt_;
  // At 3 Mbps a frame is 100000 bits, or 11 packets of about 9091 bits, so a full response time
  // adds about 4545 bps. The step is at least 1000 bps.
  const double bits_per_frame = static_cast<double>(estimate_.bps()) / 30.0;
  const double packets_per_frame = std::ceil(bits_per_frame / (1200.0 * 8));
  const double packet_bits = bits_per_frame / std::max(packets_per_frame, 1.0);
  const double alpha = 0.5 * std::min(since_last / response, 1.0);
  return DataRate::bps(static_cast<std::int64_t>(std::max(1000.0, alpha * packet_bits)));
}

DataRate AimdRateControl::update(BandwidthUsage usage, std::optional<DataRate> acked, Timestamp now) {
  switch (usage) {
    case BandwidthUsage::overusing:
      if (state_ != State::decrease) state_ = State::decrease;
      break;
    case BandwidthUsage::normal:
      // Recovery takes two normal updates: decrease goes to hold, then hold to increase.
      if (state_ == State::hold) {
        state_ = State::increase;
        growth_since_.reset();
      } else if (state_ == State::decrease) {
        state_ = State::hold;
      }
      break;
    case BandwidthUsage::underusing:
      // The queues are draining: wait for them to empty before probing again.
      state_ = State::hold;
      break;
  }
  const TimeDelta since_last =
      last_change_ ? std::min(now - *last_change_, TimeDelta::millis(1000)) : TimeDelta::zero();
  DataRate next = estimate_;
  if (state_ == State::increase) {
    if (acked && capacity_kbps_ &&
        acked->kbps_f() > *capacity_kbps_ + 3 * std::sqrt(capacity_var_ * *capacity_kbps_))
      capacity_kbps_.reset();
    if (!growth_since_) growth_since_ = now;
    // Near the known capacity, growth is additive and careful; elsewhere it is exponential and
    // speeds up the longer it goes uninterrupted.
    if (acked && near_capacity(*acked)) {
      next = estimate_ + additive_step(since_last);
    } else {
      const double growth =
          std::min(kBaseGrowth * (1 + (now - *growth_since_) / kGrowthDoubling), kMaxGrowth);
      next = estimate_ * std::pow(1 + growth, since_last.secs()) + DataRate::bps(1000);
    }
    if (acked) {
      // Never claim far more than has been shown to get through, but never cut on growth.
      const DataRate ceiling = *acked * kMaxOverAcked + DataRate::kbps(10);
      if (next > ceiling) next = std::max(estimate_, ceiling);
    }
  } else if (state_ == State::decrease) {
    const TimeDelta response = kResponseBase + rtt_;
    // At most one cut per response time, so the effect of the last one can show before cutting
    // again. In between, the estimate stands still.
    if (!last_decrease_ || now - *last_decrease_ >= response) {
      const DataRate basis = acked ? *acked : estimate_;
      // The acknowledged rate may exceed the estimate, so the minimum ensures a cut does not raise
      // it.
      next = std::min(basis * kBeta, estimate_);
      if (acked) on_decrease(*acked);
      last_decrease_ = now;
      growth_since_.reset();
    }
  }
  estimate_ = clamp(next, min_, max_);
  last_change_ = now;
  return estimate_;
}

void DelayBasedBwe::on_packet(Timestamp send, Timestamp arrival) {
  const auto delta = inter_arrival_.add(send, arrival);
  if (!delta) return;
  const double trend = trendline_.update(*delta);
  const auto usage = detector_.detect(trend, delta->send_delta, trendline_.num_deltas(), delta->arrival_time);
  if (usage == BandwidthUsage::overusing) overuse_seen_ = true;
}

DataRate DelayBasedBwe::update(std::optional<DataRate> acked, Timestamp now) {
  // The latch is used once, but a detector still in the overusing state reports it again on the
  // next update.
  const BandwidthUsage usage = overuse_seen_ ? BandwidthUsage::overusing : detector_.state();
  overuse_seen_ = false;
  return aimd_.update(usage, acked, now);
}

}  // namespace lumora::media::gcc
