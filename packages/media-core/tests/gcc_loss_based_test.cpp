/*
 * Table-driven checks of two estimators: the bitrate taken from acknowledged packets and the limit
 * derived from packet loss. Each row feeds its calls in time order to a fresh estimator and
 * compares the final state with a value worked out by hand, so no state passes between rows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumora/media/gcc/loss_based.hpp"

namespace lumora::media::gcc {
namespace {

// The rate is bytes over the time inside the reports, without the pauses between them: 11250 bytes
// * 8 / 90 ms = 1 Mbit/s, although a report starts only every 100 ms.
TEST(GccAckedBitrate, RateOverTheReportsOfTheWindow) {
  struct Report {
    std::int64_t first_ms, span_ms, bytes_after_first;
  };
  struct Case {
    std::string name;
    std::vector<Report> reports;
    std::optional<std::int64_t> expected_bps;
  };
  // One report every 100 ms whose arrivals span 90 ms; 11250 bytes in 90 ms are 1 Mbit/s.
  const auto steady = [](std::int64_t from_ms, int n, std::int64_t bytes) {
    std::vector<Report> v;
    for (int i = 0; i < n; ++i) v.push_back({from_ms + 100 * i, 90, bytes});
    return v;
  };
  const auto concat = [](std::vector<Report> a, const std::vector<Report>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Five reports end at 490 ms and give no rate, six end at 590 ms and do. The last row expects
  // exactly 2 Mbit/s, which holds only if the ten slower reports no longer count.
  const Case cases[] = {
      {"nothing before the window is covered once", steady(0, 5, 11250), std::nullopt},
      {"the rate once it is", steady(0, 6, 11250), 1'000'000},
      {"a lost report leaves a gap, not a lower rate", concat(steady(0, 3, 11250), steady(400, 5, 11250)),
       1'000'000},
      {"a report of a single instant adds nothing", concat(steady(0, 6, 11250), {{600, 0, 50'000}}),
       1'000'000},
      {"old reports leave the window", concat(steady(0, 10, 11250), steady(1000, 10, 22500)), 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckedBitrate acked;
    for (const auto& r : c.reports)
      acked.add_report(Timestamp::millis(r.first_ms), Timestamp::millis(r.first_ms + r.span_ms),
                       DataSize::bytes(r.bytes_after_first));
    const auto rate = acked.rate();
    ASSERT_EQ(rate.has_value(), c.expected_bps.has_value());
    if (rate) {
      EXPECT_EQ(rate->bps(), *c.expected_bps);
    }
  }
}

TEST(GccLossBasedBwe, LimitFromTheLossOfEachInterval) {
  struct Step {
    int received, lost;
    std::int64_t current_kbps, t_ms;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool cut_at_last;
    std::optional<std::int64_t> limit_kbps;
  };
  // 5 % loss, judged at 1000 ms, leaves a limit of 2000 kbit/s for the rows built on it. The steps
  // without packets only move the clock on.
  const std::vector<Step> moderate{{95, 5, 2000, 0}, {0, 0, 2000, 500}, {0, 0, 2000, 1000}};
  const auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 20 % loss takes 10 % off 2000, giving 1800. One second of low loss turns 2000 into 2100; a
  // moderate second holds that, and another low one gives 2205.
  const Case cases[] = {
      {"too few packets are not judged", {{10, 5, 1000, 0}, {4, 0, 1000, 1500}}, false, std::nullopt},
      {"heavy loss waits for the shorter interval",
       {{80, 20, 2000, 0}, {0, 0, 2000, 150}},
       false,
       std::nullopt},
      {"heavy loss cuts by half the loss", {{80, 20, 2000, 0}, {0, 0, 2000, 200}}, true, 1800},
      {"moderate loss waits for the full interval",
       {{95, 5, 2000, 0}, {0, 0, 2000, 500}},
       false,
       std::nullopt},
      {"moderate loss holds the rate in force", moderate, false, 2000},
      {"a cut starts from the lower of limit and rate", then(moderate, {{80, 20, 3000, 1200}}), true, 1800},
      {"low loss lets the limit grow 5 % a second", then(moderate, {{100, 0, 2000, 2000}}), false, 2100},
      {"a clean spell ends the limit", then(moderate, {{100, 0, 2000, 2000}, {100, 0, 2100, 3000}}), false,
       std::nullopt},
      {"a moderate interval between clean ones keeps it",
       then(moderate, {{100, 0, 2000, 2000}, {95, 5, 2100, 3000}, {100, 0, 2100, 4000}}), false, 2205},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LossBasedBwe loss;
    bool cut = false;
    for (const auto& s : c.steps)
      cut = loss.on_packets(s.received, s.lost, DataRate::kbps(s.current_kbps), Timestamp::millis(s.t_ms));
    EXPECT_EQ(cut, c.cut_at_last);
    // A mismatch ends the whole test, so the code below does not dereference an empty expectation.
    ASSERT_EQ(loss.limit().has_value(), c.limit_kbps.has_value());
    if (loss.limit()) {
      EXPECT_NEAR(loss.limit()->kbps_f(), static_cast<double>(*c.limit_kbps), 0.01);
    }
  }
}

}  // namespace
}  // namespace lumora::media::gcc
