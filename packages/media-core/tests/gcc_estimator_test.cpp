#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gcc_sim.hpp"
#include "lumora/media/gcc/pacer.hpp"

namespace lumora::media::gcc {
namespace {

using sim::CapacityStep;
using sim::LinkConfig;
using sim::Simulation;

constexpr TimeDelta ms(std::int64_t v) { return TimeDelta::millis(v); }
constexpr TimeDelta s(std::int64_t v) { return TimeDelta::millis(v * 1000); }

EstimatorConfig config(DataRate start = DataRate::kbps(1000)) {
  return EstimatorConfig{DataRate::kbps(100), DataRate::kbps(10000), start};
}

double mean_estimate_kbps(const Simulation& sim, TimeDelta from, TimeDelta to) {
  double sum = 0;
  int n = 0;
  for (const auto& x : sim.samples())
    if (x.t >= from && x.t < to) sum += x.estimate.kbps_f(), ++n;
  return n ? sum / n : 0;
}

// First time at or after `from` when `pred(estimate)` holds.
template <class P>
std::optional<TimeDelta> first_time(const Simulation& sim, TimeDelta from, P pred) {
  for (const auto& x : sim.samples())
    if (x.t >= from && pred(x.estimate)) return x.t - from;
  return std::nullopt;
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.95 * (v.size() - 1))];
}

void dump(const Simulation& sim) {
  if (!std::getenv("LUMORA_GCC_TRACE")) return;
  for (const auto& x : sim.samples())
    if (x.t.us() % 1'000'000 == 0)
      std::printf("t=%5.1f cap=%6.0f est=%6.0f\n", x.t.secs(), x.capacity.kbps_f(), x.estimate.kbps_f());
}

TEST(GccPacer, SpreadsBurstsAndBoundsTheWait) {
  struct Case {
    DataRate estimate;
    int packets;
    TimeDelta min_last, max_last;  // when the last packet of the burst leaves
  };
  // 30 packets at 1.5 × 1 Mbit/s take 192 ms; 200 packets at 100 kbit/s would take 13 s.
  for (const Case c :
       {Case{DataRate::kbps(1000), 30, ms(180), ms(200)}, Case{DataRate::kbps(100), 200, ms(240), ms(251)}}) {
    SCOPED_TRACE(c.packets);
    Pacer pacer;
    pacer.set_estimate(c.estimate);
    DataSize queued = DataSize::bytes(1200 * c.packets);
    int left = c.packets;
    Timestamp now;
    std::optional<Timestamp> previous;
    TimeDelta max_gap;
    for (; left > 0; now += ms(1)) {
      while (left > 0 && pacer.next_send_time(now, Timestamp()) <= now) {
        pacer.on_sent(now, DataSize::bytes(1200), queued);
        queued -= DataSize::bytes(1200);
        --left;
        if (previous) max_gap = std::max(max_gap, now - *previous);
        previous = now;
      }
    }
    EXPECT_GE(*previous - Timestamp(), c.min_last);
    EXPECT_LE(*previous - Timestamp(), c.max_last);
    EXPECT_LE(max_gap, ms(20));
  }
}

TEST(GccEstimator, SteadyCapacityIsUsedWithoutQueueOrLoss) {
  Simulation sim(LinkConfig{{{s(0), DataRate::kbps(2500)}}}, config());
  sim.run(s(40));
  dump(sim);
  EXPECT_GE(mean_estimate_kbps(sim, s(15), s(40)), 0.85 * 2500);
  EXPECT_LE(mean_estimate_kbps(sim, s(15), s(40)), 1.05 * 2500);
  EXPECT_LT(p95(sim.queue_delays_ms()), 100);
  EXPECT_LT(static_cast<double>(sim.dropped()) / sim.sent(), 0.01);
}

TEST(GccEstimator, FollowsACapacityDropAndRise) {
  Simulation sim(
      LinkConfig{
          {{s(0), DataRate::kbps(4000)}, {s(30), DataRate::kbps(1500)}, {s(60), DataRate::kbps(4000)}}},
      config());
  sim.run(s(90));
  dump(sim);
  const auto below = first_time(sim, s(30), [](DataRate e) { return e <= DataRate::kbps(1500); });
  ASSERT_TRUE(below);
  EXPECT_LE(*below, s(2));
  const auto up = first_time(sim, s(60), [](DataRate e) { return e >= DataRate::kbps(3200); });
  ASSERT_TRUE(up);
  EXPECT_LE(*up, s(8));
  EXPECT_GE(mean_estimate_kbps(sim, s(40), s(60)), 0.85 * 1500);
}

// Moderate loss (a queue that is always full drops some of every burst) holds the estimate
// where it was, below what the delay-based side would allow; once the loss is over, the estimate
// must not crawl up at the loss-based growth but return to the delay-based side within seconds.
TEST(GccEstimator, ALimitFromModerateLossEndsWithTheLoss) {
  Estimator est(EstimatorConfig{DataRate::kbps(100), DataRate::kbps(10000), DataRate::kbps(1000)});
  // Reports every 100 ms of 40 packets of 1200 bytes that arrive evenly, 2.5 ms apart (3.8 Mbit/s
  // got through, no queue growing); one packet in `lose_every` lost.
  Timestamp now = Timestamp::millis(1000);
  std::int64_t sent_us = 0;
  auto report = [&](int lose_every) {
    std::vector<PacketResult> packets;
    for (int i = 0; i < 40; ++i, sent_us += 2500) {
      PacketResult p{Timestamp::micros(sent_us), Timestamp::micros(sent_us + 30'000), DataSize::bytes(1200)};
      if (lose_every > 0 && i % lose_every == 0) p.arrival.reset();
      packets.push_back(p);
    }
    now += ms(100);
    est.on_packet_sent(now);
    est.on_feedback(now, packets);
  };
  for (int i = 0; i < 100; ++i) report(20);  // 5 % for 10 s
  const DataRate held = est.estimate();
  EXPECT_LE(held, DataRate::kbps(1200));
  for (int i = 0; i < 40; ++i) report(0);
  EXPECT_GE(est.estimate(), held * 2.0) << held.kbps_f() << " → " << est.estimate().kbps_f();
}

TEST(GccEstimator, RandomLoss) {
  struct Case {
    double loss;
    double min_share, max_share;  // of the capacity, mean over the last 20 s
  };
  for (const Case c : {Case{0.01, 0.85, 1.05}, Case{0.05, 0.2, 0.7}, Case{0.3, 0.0, 0.2}}) {
    SCOPED_TRACE(c.loss);
    LinkConfig link{{{s(0), DataRate::kbps(3000)}}};
    link.loss = c.loss;
    Simulation sim(link, config());
    sim.run(s(40));
    dump(sim);
    const double share = mean_estimate_kbps(sim, s(20), s(40)) / 3000;
    EXPECT_GE(share, c.min_share);
    EXPECT_LE(share, c.max_share);
  }
}

TEST(GccEstimator, FeedbackLoss) {
  LinkConfig link{{{s(0), DataRate::kbps(3000)}}};
  link.feedback_loss = 0.3;
  link.outage_from = s(30);
  link.outage_to = s(34);
  Simulation sim(link, config());
  sim.run(s(60));
  dump(sim);
  EXPECT_GE(mean_estimate_kbps(sim, s(15), s(30)), 0.85 * 3000);
  EXPECT_LE(mean_estimate_kbps(sim, s(33), s(34)), 0.5 * 3000);
  EXPECT_GE(mean_estimate_kbps(sim, s(45), s(60)), 0.85 * 3000);
}

}  // namespace
}  // namespace lumora::media::gcc
