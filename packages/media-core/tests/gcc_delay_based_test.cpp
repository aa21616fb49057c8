/*
 * Tests the four stages of the delay-based estimate separately: spacing of packet groups, slope of
 * the delay, overuse signal, and the rate that follows it. Each stage gets handmade input instead
 * of the output of the stage before, so a failure points at one class. The tests are tables of
 * cases; each case feeds a new object in order, because the objects carry state from step to step.
 * Time is passed in as plain numbers, so nothing depends on a real clock.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumora/media/gcc/delay_based.hpp"

namespace lumora::media::gcc {
namespace {

constexpr Timestamp at_ms(std::int64_t v) { return Timestamp::millis(v); }
constexpr TimeDelta delta_ms(std::int64_t v) { return TimeDelta::millis(v); }

// Feeds packets one by one and collects every delta returned. A delta appears when a later packet
// closes a group, so the last group of each case is still open and contributes none.
TEST(GccInterArrival, GroupsBurstsAndReportsTheirSpacing) {
  struct Packet {
    std::int64_t send_ms, arrival_ms;
  };
  struct Delta {
    std::int64_t send_ms, arrival_ms;
  };
  struct Case {
    std::string name;
    std::vector<Packet> packets;
    std::vector<Delta> expected;  // in order, one per completed group after the first
  };
  // Spacing runs from the last packet of one group to the last of the next: in the first case 20 -
  // 4 = 16 ms sent and 120 - 104 = 16 ms arrived. In the second, the packets sent at 0, 10 and 20
  // form one group ending at (20, 102), so the packet at (40, 140) is 20 ms and 38 ms away. In the
  // last case the jump would read as 20 ms sent against 4880 ms arrived, and no such delta may
  // come out.
  const Case cases[] = {
      {"packets within one burst interval are one group",
       {{0, 100}, {2, 102}, {4, 104}, {20, 120}, {40, 140}},
       {{16, 16}}},
      {"a queue draining back to back joins the group it queued behind",
       {{0, 100}, {10, 101}, {20, 102}, {40, 140}, {60, 160}},
       {{20, 38}}},
      {"a growing queue shows as arrival spacing above send spacing",
       {{0, 100}, {20, 125}, {40, 150}, {60, 175}},
       {{20, 25}, {20, 25}}},
      {"a packet sent before the current group began is feedback of a closed group",
       {{0, 100}, {20, 120}, {10, 130}, {40, 140}},
       {{20, 20}}},
      {"a jump beyond the reset threshold starts over without a delta",
       {{0, 100}, {20, 120}, {40, 5000}, {60, 5020}, {80, 5040}, {100, 5060}},
       {{20, 20}, {20, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterArrival ia;
    std::vector<GroupDelta> got;
    for (const auto& p : c.packets)
      if (auto d = ia.add(at_ms(p.send_ms), at_ms(p.arrival_ms))) got.push_back(*d);
    // Fatal on a mismatch, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].send_delta, delta_ms(c.expected[i].send_ms)) << i;
      EXPECT_EQ(got[i].arrival_delta, delta_ms(c.expected[i].arrival_ms)) << i;
    }
  }
}

// Checks the trend after the last group. With 1 ms of growth a group the slope is 1/21, times 60
// and 4 gives 240/21, about 11.4; draining gives -240/19, about -12.6, each with 1 % of tolerance.
// Pure jitter has no exact value, so those cases only bound how far noise may push the trend.
TEST(GccTrendlineFilter, SlopeOfTheDelayAndItsJitter) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> extra_delay_ms;  // arrival minus send spacing, repeated in turn
    int groups;
    double min_trend, max_trend;
  };
  // Groups sent 20 ms apart: a queue growing by d ms a group arrives 20 + d ms apart, a slope of
  // d / (20 + d), which the filter scales by the number of deltas (at most 60) and its gain of 4.
  const Case cases[] = {
      {"no queue", {0}, 100, 0, 0},
      {"fewer groups than the window give no slope yet", {5}, 19, 0, 0},
      {"a queue growing 1 ms a group", {1}, 200, 0.99 * 240 / 21, 1.01 * 240 / 21},
      {"a queue draining 1 ms a group", {-1}, 200, -1.01 * 240 / 19, -0.99 * 240 / 19},
      {"jitter without a trend", {4, -4}, 200, -2, 2},
      {"a larger jitter without a trend", {15, -15}, 200, -5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrendlineFilter filter;
    Timestamp arrival = at_ms(1000);
    double trend = 0;
    for (int i = 0; i < c.groups; ++i) {
      // Cycles through the list: {4, -4} makes groups arrive 24, 16, 24, 16 ms apart, which
      // averages to the send spacing and so builds no queue.
      const TimeDelta extra = delta_ms(c.extra_delay_ms[i % c.extra_delay_ms.size()]);
      // The running arrival time has to advance by exactly the arrival delta passed below, or the
      // two would describe different delays.
      arrival += delta_ms(20) + extra;
      trend = filter.update(GroupDelta{delta_ms(20), delta_ms(20) + extra, arrival});
    }
    EXPECT_GE(trend, c.min_trend);
    EXPECT_LE(trend, c.max_trend);
    // The count keeps rising past the 60 at which the scaling stops, so 200 groups report 200.
    EXPECT_EQ(filter.num_deltas(), c.groups);
  }
}

// Checks the signal after the last step and the threshold the detector has adapted to by then.
// Earlier signals are not compared, so a case about a transition is written as two cases of
// different length, such as two and three samples over the threshold.
TEST(GccOveruseDetector, SignalAndAdaptiveThreshold) {
  struct Step {
    double trend;
    int num_deltas;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // one every 5 ms, each with a 5 ms send delta
    BandwidthUsage expected;
    double min_threshold, max_threshold;
  };
  const auto repeat = [](Step s, int n) { return std::vector<Step>(n, s); };
  const auto concat = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Expectations are written relative to the detector's own constant, so most cases follow if it
  // changes; literal trends such as 20 must still lie above it.
  const double start = OveruseDetector::kInitialThreshold;
  // At 5 ms a step, 200 steps are 1 s, 400 are 2 s and 2000 are 10 s, which is the time the
  // threshold has to move. In the last case 10 s at start + 5 lift it to at least start + 3.5, so
  // the final sample at start + 2.5 lies below it, though it would have exceeded the initial
  // threshold. The falling case spends as long above the threshold as the overuse case and differs
  // in direction alone.
  const Case cases[] = {
      {"too few deltas say nothing", repeat({100, 1}, 10), BandwidthUsage::normal, start, start},
      // 2.5 ms, 7.5 ms, then 12.5 ms over the threshold: only the third is more than 10 ms.
      {"two samples over the threshold are not yet overuse", repeat({20, 10}, 2), BandwidthUsage::normal,
       start, start + 1},
      {"over the threshold for more than 10 ms is overuse", repeat({20, 10}, 3), BandwidthUsage::overusing,
       start, start + 1},
      {"a falling trend over the threshold is not overuse",
       {{24, 10}, {22, 10}, {20, 10}},
       BandwidthUsage::normal,
       start,
       start + 1},
      {"below the negative threshold is underuse", {{-20, 10}}, BandwidthUsage::underusing, start, start + 1},
      {"back within the threshold is normal",
       {{20, 10}, {20, 10}, {20, 10}, {0, 10}},
       BandwidthUsage::normal,
       0,
       start},
      // Far above the threshold is an outlier that does not move it.
      {"an outlier leaves the threshold", repeat({start + OveruseDetector::kOutlier + 1, 10}, 20),
       BandwidthUsage::overusing, start, start},
      {"a quiet trend lowers the threshold to its minimum", repeat({0, 10}, 400), BandwidthUsage::normal,
       OveruseDetector::kMinThreshold, OveruseDetector::kMinThreshold},
      {"a trend above the threshold draws it up", repeat({start + 5, 10}, 200), BandwidthUsage::overusing,
       start + 4, start + 5},
      {"what was overuse at the start is normal once the threshold rose",
       concat(repeat({start + 5, 10}, 2000), {{start + 2.5, 10}}), BandwidthUsage::normal, start + 3.5,
       start + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OveruseDetector detector;
    Timestamp now = at_ms(1000);
    BandwidthUsage usage = BandwidthUsage::normal;
    for (const auto& s : c.steps) {
      // The clock moves by the same 5 ms that is passed as send delta, keeping the time over the
      // threshold and the time for adaptation in step.
      now += delta_ms(5);
      usage = detector.detect(s.trend, delta_ms(5), s.num_deltas, now);
    }
    EXPECT_EQ(usage, c.expected);
    EXPECT_GE(detector.threshold(), c.min_threshold);
    EXPECT_LE(detector.threshold(), c.max_threshold);
  }
}

// Drives the controller with signals, optional measured throughput and times, then checks the
// final estimate. A range of 1 kbit/s allows for rounding; the wider one belongs to growth that
// speeds up.
TEST(GccAimdRateControl, MovesTheRateOnTheSignal) {
  struct Step {
    BandwidthUsage usage;
    std::optional<std::int64_t> acked_kbps;
    std::int64_t t_ms;
  };
  struct Case {
    std::string name;
    std::int64_t start_kbps;
    std::vector<Step> steps;
    std::int64_t min_kbps, max_kbps;  // of the estimate after the last step
  };
  using enum BandwidthUsage;
  // Gives n + 1 steps, from 1000 ms to 1000 + 100 n ms inclusive, so n = 10 spans a full second.
  const auto every_100ms = [](BandwidthUsage u, std::optional<std::int64_t> acked, int n) {
    std::vector<Step> v;
    for (int i = 0; i <= n; ++i) v.push_back({u, acked, 1000 + 100 * i});
    return v;
  };
  // Growth from 1000 for 1 s is about 1080 plus 10 steps of 1, hence the lower bound of 1090.
  // Cuts: 0.85 × 2000 = 1700, but a start of 1000 is already lower and stays. Unmeasured, 3000
  // becomes 2550 and, after another cut, 2167.5; the response time is 200 ms, so a step at 1100 is
  // too early and one at 1200 counts. The growth cap is 1.5 × 1000 + 10 = 1510; for a measurement
  // of 100 it is 160, yet the rate stays at 1000. At the minimum, 0.85 × 50 is raised to 100.
  const Case cases[] = {
      // 8 % a second at first, faster the longer it grows, plus 1 kbit/s a step.
      {"grows multiplicatively far from any known capacity", 1000, every_100ms(normal, std::nullopt, 10),
       1090, 1150},
      {"a decrease goes to 85 % of what got through", 3000, {{overusing, 2000, 1000}}, 1700, 1700},
      {"a decrease never raises the rate", 1000, {{overusing, 2000, 1000}}, 1000, 1000},
      {"without a measurement the estimate itself is cut",
       3000,
       {{overusing, std::nullopt, 1000}},
       2549,
       2550},
      // One response time is 100 ms plus the round trip (100 ms until measured).
      {"one decrease per response time",
       3000,
       {{overusing, std::nullopt, 1000}, {overusing, std::nullopt, 1100}},
       2549,
       2550},
      {"a second decrease after a response time",
       3000,
       {{overusing, std::nullopt, 1000}, {overusing, std::nullopt, 1200}},
       2167,
       2168},
      {"underuse holds the rate while queues drain", 2000, every_100ms(underusing, std::nullopt, 10), 2000,
       2000},
      {"growth stops at one and a half times what got through (and 10 kbit/s)", 1000,
       every_100ms(normal, 1000, 50), 1510, 1510},
      {"a low measurement never cuts on growth", 1000, every_100ms(normal, 100, 10), 1000, 1000},
      {"never above the maximum", 9900, every_100ms(normal, std::nullopt, 50), 10000, 10000},
      {"never below the minimum", 120, {{overusing, 50, 1000}}, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are minimum, maximum and start; the last cases of the table rely on these
    // limits of 100 and 10000 kbit/s.
    AimdRateControl aimd(DataRate::kbps(100), DataRate::kbps(10000), DataRate::kbps(c.start_kbps));
    for (const auto& s : c.steps) {
      // Declared inside the loop so that a step without a measurement passes none, rather than the
      // value of the step before.
      std::optional<DataRate> acked;
      if (s.acked_kbps) acked = DataRate::kbps(*s.acked_kbps);
      aimd.update(s.usage, acked, at_ms(s.t_ms));
    }
    EXPECT_GE(aimd.estimate(), DataRate::kbps(c.min_kbps)) << aimd.estimate().kbps_f();
    EXPECT_LE(aimd.estimate(), DataRate::kbps(c.max_kbps)) << aimd.estimate().kbps_f();
  }
}

}  // namespace
}  // namespace lumora::media::gcc
