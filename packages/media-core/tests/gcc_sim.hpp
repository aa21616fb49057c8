#pragma once
// A deterministic simulated path for the bandwidth estimator: an encoder that follows the
// estimate, the pacer, a drop-tail bottleneck (like tc tbf), random loss behind it, and a
// receiver that reports arrivals in periodic feedback messages that may themselves get lost.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "lumora/media/gcc/estimator.hpp"
#include "lumora/media/gcc/pacer.hpp"

namespace lumora::media::gcc::sim {

struct CapacityStep {
  TimeDelta at;
  DataRate capacity;
};

struct LinkConfig {
  std::vector<CapacityStep> capacity;  // from time 0 on, steps in time order
  TimeDelta propagation = TimeDelta::millis(20);
  TimeDelta queue_limit = TimeDelta::millis(100);  // a packet that would wait longer is dropped
  double loss = 0;                                 // random loss behind the bottleneck
  double feedback_loss = 0;                        // fraction of feedback messages lost
  TimeDelta outage_from = TimeDelta::millis(-1);   // no feedback at all in [from, to)
  TimeDelta outage_to = TimeDelta::millis(-1);
  TimeDelta feedback_interval = TimeDelta::millis(100);
  std::uint32_t seed = 7;
};

struct Sample {
  TimeDelta t;
  DataRate estimate;
  DataRate capacity;
};

class Simulation {
 public:
  Simulation(LinkConfig link, EstimatorConfig est) : link_(std::move(link)), est_(est), rng_(link_.seed) {}

  // Runs for `duration`, one tick per millisecond, one sample per 100 ms.
  void run(TimeDelta duration) {
    for (std::int64_t ms = 0; ms < duration.us() / 1000; ++ms) tick(Timestamp::millis(ms));
  }

  Estimator& estimator() { return est_; }
  const std::vector<Sample>& samples() const { return samples_; }
  const std::vector<double>& queue_delays_ms() const { return queue_delays_ms_; }
  int sent() const { return sent_; }
  int dropped() const { return dropped_; }

  DataRate capacity_at(TimeDelta t) const {
    DataRate c = link_.capacity.front().capacity;
    for (const auto& s : link_.capacity)
      if (s.at <= t) c = s.capacity;
    return c;
  }

 private:
  struct InFlight {
    std::int64_t seq;
    Timestamp arrival;
    bool lost;
  };
  struct Feedback {
    Timestamp deliver_at;
    std::vector<PacketResult> packets;
  };

  static constexpr std::int64_t kReceiverClockOffsetUs = 12'345'678'901;
  static constexpr std::int64_t kPacketBytes = 1200;

  void tick(Timestamp now) {
    const TimeDelta t = now - Timestamp();
    encode(now, t);
    pace(now, t);
    receive(now);
    if (t.us() % link_.feedback_interval.us() == 0) send_feedback(now, t);
    while (!feedback_.empty() && feedback_.front().deliver_at <= now) {
      est_.on_feedback(now, feedback_.front().packets);
      feedback_.pop_front();
    }
    est_.on_timer(now);
    if (t.us() % 100'000 == 0) samples_.push_back({t, est_.estimate(), capacity_at(t)});
  }

  void encode(Timestamp now, TimeDelta t) {
    // 30 frames a second at the estimate, a key frame three times the size every 10 s.
    if ((t.us() * 30) % 1'000'000 >= 30'000) return;
    const bool key = t.us() % 10'000'000 < 33'000;
    std::int64_t bytes = est_.estimate().bps() / 8 / 30 * (key ? 3 : 1);
    while (bytes > 0) {
      const std::int64_t size = std::min(bytes, kPacketBytes);
      queue_.push_back({size, now});
      queued_ += DataSize::bytes(size);
      bytes -= size;
    }
  }

  void pace(Timestamp now, TimeDelta t) {
    pacer_.set_estimate(est_.estimate());
    while (!queue_.empty() && pacer_.next_send_time(now, queue_.front().second) <= now) {
      const DataSize size = DataSize::bytes(queue_.front().first);
      queue_.pop_front();
      pacer_.on_sent(now, size, queued_);
      queued_ -= size;
      transmit(now, t, size);
    }
  }

  void transmit(Timestamp now, TimeDelta t, DataSize size) {
    const std::int64_t seq = next_seq_++;
    sizes_.push_back(size);
    send_times_.push_back(now);
    est_.on_packet_sent(now);
    ++sent_;
    const Timestamp start = std::max(now, link_free_);
    const Timestamp done = start + transmission_time(size, capacity_at(t));
    if (done - now > link_.queue_limit) {
      ++dropped_;
      in_flight_.push_back({seq, now, true});
      return;
    }
    link_free_ = done;
    queue_delays_ms_.push_back((start - now).ms());
    const bool lost = std::uniform_real_distribution<>(0, 1)(rng_) < link_.loss;
    in_flight_.push_back({seq, done + link_.propagation, lost});
  }

  void receive(Timestamp now) {
    while (!in_flight_.empty() && (in_flight_.front().lost || in_flight_.front().arrival <= now)) {
      const auto p = in_flight_.front();
      in_flight_.pop_front();
      if (!p.lost) arrivals_.push_back({p.seq, p.arrival});
    }
  }

  void send_feedback(Timestamp now, TimeDelta t) {
    if (arrivals_.empty()) return;
    const std::int64_t last = arrivals_.back().first;
    Feedback fb{now + link_.propagation, {}};
    std::size_t next = 0;
    for (std::int64_t seq = reported_ + 1; seq <= last; ++seq) {
      PacketResult r{send_times_[seq], std::nullopt, sizes_[seq]};
      if (next < arrivals_.size() && arrivals_[next].first == seq) {
        r.arrival = Timestamp::micros(arrivals_[next].second.us() + kReceiverClockOffsetUs);
        ++next;
      }
      fb.packets.push_back(r);
    }
    reported_ = last;
    arrivals_.clear();
    const bool outage = t >= link_.outage_from && t < link_.outage_to;
    if (outage || std::uniform_real_distribution<>(0, 1)(rng_) < link_.feedback_loss) return;
    feedback_.push_back(std::move(fb));
  }

  LinkConfig link_;
  Estimator est_;
  Pacer pacer_;
  std::mt19937 rng_;
  std::deque<std::pair<std::int64_t, Timestamp>> queue_;  // size, enqueue time
  DataSize queued_;
  Timestamp link_free_;
  std::int64_t next_seq_ = 0;
  std::int64_t reported_ = -1;
  std::vector<DataSize> sizes_;
  std::vector<Timestamp> send_times_;
  std::deque<InFlight> in_flight_;
  std::vector<std::pair<std::int64_t, Timestamp>> arrivals_;
  std::deque<Feedback> feedback_;
  std::vector<Sample> samples_;
  std::vector<double> queue_delays_ms_;
  int sent_ = 0;
  int dropped_ = 0;
};

}  // namespace lumora::media::gcc::sim
