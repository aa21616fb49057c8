#include <algorithm>

#include "lumora/media/gcc/estimator.hpp"

namespace lumora::media::gcc {

Estimator::Estimator(EstimatorConfig config)
    : min_(config.min),
      max_(std::max(config.min, config.max)),
      estimate_(clamp(config.start, min_, max_)),
      delay_(min_, max_, estimate_) {}

void Estimator::on_packet_sent(Timestamp now) { last_sent_ = now; }

void Estimator::on_feedback(Timestamp now, std::span<const PacketResult> packets) {
  last_feedback_ = now;
  last_timeout_cut_.reset();
  int received = 0;
  int lost = 0;
  std::optional<TimeDelta> rtt;
  std::optional<Timestamp> first_arrival, last_arrival;
  DataSize bytes, first_size;
  for (const auto& p : packets) {
    if (!p.arrival) {
      ++lost;
      continue;
    }
    ++received;
    bytes += p.size;
    // The rate counts what arrived after the report's first arrival, over the time since it.
    if (!first_arrival || *p.arrival < *first_arrival) {
      first_arrival = p.arrival;
      first_size = p.size;
    }
    if (!last_arrival || *p.arrival > *last_arrival) last_arrival = p.arrival;
    if (p.send_time) {
      delay_.on_packet(*p.send_time, *p.arrival);
      const TimeDelta since_sent = now - *p.send_time;
      if (!rtt || since_sent < *rtt) rtt = since_sent;
    }
  }
  if (first_arrival) acked_.add_report(*first_arrival, *last_arrival, bytes - first_size);
  if (rtt && *rtt >= TimeDelta::zero()) delay_.aimd().set_rtt(*rtt);
  if (received == 0 && lost == 0) return;
  delay_.update(acked_.rate(), now);
  if (loss_.on_packets(received, lost, estimate_, now) && *loss_.limit() < delay_.aimd().estimate()) {
    // The delay-based side cannot see a queue that overflows (its delay no longer grows), so
    // a cut for heavy loss moves it down too.
    delay_.aimd().set_estimate(*loss_.limit());
  }
  combine();
}

void Estimator::on_timer(Timestamp now) {
  if (!last_feedback_ || !last_sent_) return;
  // Only a silence while we were sending counts: without media nothing is reported.
  if (now - *last_feedback_ < kFeedbackTimeout || now - *last_sent_ >= kFeedbackTimeout) return;
  if (last_timeout_cut_ && now - *last_timeout_cut_ < kFeedbackTimeout) return;
  last_timeout_cut_ = now;
  delay_.aimd().set_estimate(estimate_ * 0.5);
  loss_.reset();
  combine();
}

void Estimator::combine() {
  loss_.clamp_to(min_, max_);
  const DataRate delay_based = delay_.aimd().estimate();
  loss_.release_if_above(delay_based);
  const DataRate combined = loss_.limit() ? std::min(delay_based, *loss_.limit()) : delay_based;
  estimate_ = clamp(combined, min_, max_);
}

void Estimator::set_bounds(DataRate min, DataRate max) {
  min_ = min;
  max_ = std::max(min, max);
  delay_.aimd().set_bounds(min_, max_);
  combine();
}

void Estimator::set_estimate(DataRate rate) {
  delay_.aimd().set_estimate(rate);
  loss_.reset();
  combine();
}

}  // namespace lumora::media::gcc
