/*
 * Checks, report by report, how a BitrateController turns loss figures into a new rate or into no
 * change. The scenario table is plain data: each row gives a target and groups of steps that are
 * replayed in order on one fresh controller, so an expected answer depends on the earlier steps of
 * its row. Two further tests read the accessors directly, for state that the return values do not
 * reveal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lumora/media/encoder.hpp"

namespace lumora::media {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// `returned` is the new rate in kbps, or nullopt when the report leaves the rate as it was.
struct Step {
  double loss;
  std::optional<std::uint32_t> returned;
};

// `count` reports of `loss`, all returning nothing.
std::vector<Step> quiet(int count, double loss = 0.1) {
  return std::vector<Step>(count, Step{loss, std::nullopt});
}

struct Scenario {
  std::string name;
  std::uint32_t target;
  std::vector<std::vector<Step>> steps;  // concatenated in order
};

// A cut keeps 85 %: 8000 becomes 6800, then 5780. The fifth clean report in a row adds a twentieth
// of the target, 400 here, limited by the cap: after the second cut 5780 + 400 would be 6180, but
// 90 % of 6800 gives 6120.
TEST(BitrateControllerTest, Scenarios) {
  const Scenario scenarios[] = {
      {"worked example: cut, capped recovery, cap lifted after 60 clean reports",
       8000,
       {{{3.0, 6800}},
        quiet(4),
        {{0.1, 7200}},
        quiet(4),
        {{0.1, std::nullopt}},  // capped at 90 % of 8000
        quiet(49),              // clean reports 11 to 59 since the cut
        {{0.1, 7600}},          // the 60th lifts the cap; steps are 8000 / 20
        quiet(4),
        {{0.1, 8000}},
        quiet(5)}},
      {"a target below the floor never moves",
       800,
       {{{3.0, std::nullopt}}, quiet(10), {{50.0, std::nullopt}}}},
      {"a cut stops at the floor", 1600, {{{2.5, 1500}, {2.5, std::nullopt}}}},
      {"exactly 2.0 is a cut", 8000, {{{2.0, 6800}, {2.0, 5780}}}},
      {"exactly 0.5 is middling and restarts the streak",
       8000,
       {{{3.0, 6800}}, quiet(4), {{0.5, std::nullopt}}, quiet(4), {{0.1, 7200}}}},
      {"NaN and infinity change nothing, not even the streak",
       8000,
       {{{3.0, 6800}},
        quiet(4),
        {{kNaN, std::nullopt}, {kInf, std::nullopt}, {-kInf, std::nullopt}, {0.1, 7200}}}},
      {"negative loss counts as clean", 8000, {{{3.0, 6800}}, quiet(4, -1.0), {{-1.0, 7200}}}},
      {"the cap is 90 % of the rate before the latest cut",
       8000,
       {{{3.0, 6800}, {3.0, 5780}}, quiet(4), {{0.1, 6120}}, quiet(5)}},
      {"a rate already above the cap stays", 1600, {{{3.0, 1500}}, quiet(10)}},
      {"the largest target does not overflow", 4294967295u, {{{3.0, 3650722200u}}}},
  };
  for (const auto& s : scenarios) {
    BitrateController controller(s.target);
    int index = 0;
    for (const auto& group : s.steps) {
      for (const auto& step : group) {
        EXPECT_EQ(controller.on_loss(step.loss), step.returned) << s.name << ", report " << index;
        ++index;
      }
    }
  }
}

TEST(BitrateControllerTest, StartsAtTheTargetOrTheFloor) {
  BitrateController low(800);
  EXPECT_EQ(low.ceiling_kbps(), 1500u);
  EXPECT_EQ(low.current_kbps(), 1500u);
  BitrateController high(8000);
  EXPECT_EQ(high.ceiling_kbps(), 8000u);
  EXPECT_EQ(high.current_kbps(), 8000u);
  EXPECT_EQ(high.pre_cut_kbps(), std::nullopt);
  EXPECT_EQ(high.clean_streak(), 0u);
}

// At the floor of 1500 a cut has nothing to return, yet it still records the rate before it and
// zeroes both counters. The middling 1.0 that follows does not count as clean.
TEST(BitrateControllerTest, CutBookkeepingStaysWhenTheRateCannotFall) {
  BitrateController c(1500);
  c.on_loss(0.1);
  c.on_loss(0.1);
  EXPECT_EQ(c.on_loss(5.0), std::nullopt);
  EXPECT_EQ(c.pre_cut_kbps(), 1500u);
  EXPECT_EQ(c.clean_streak(), 0u);
  EXPECT_EQ(c.clean_since_cut(), 0u);
  c.on_loss(1.0);
  EXPECT_EQ(c.clean_since_cut(), 0u);
}

}  // namespace
}  // namespace lumora::media
