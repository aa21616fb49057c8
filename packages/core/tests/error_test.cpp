/*
 * Shows that errors gather context on their way up, and that a result passes either its value or
 * its error through chained calls.
 */
#include "lumora/core/error.hpp"

#include <gtest/gtest.h>

namespace lumora {
namespace {

// Looks only at whether the text is empty: "x" also gives 8443, which doubles to 16886 below.
Result<int> parse_port(std::string_view s) {
  if (s.empty()) return fail("empty port");
  return 8443;
}

TEST(Error, DisplaysOuterContextFirst) {
  auto r = with_context(with_context(parse_port(""), "bind"), "signaling");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "signaling: bind: empty port");
  // The root cause leaves out both contexts added around it.
  EXPECT_EQ(r.error().root_cause(), "empty port");
  EXPECT_EQ(fmt::format("{}", r.error()), "signaling: bind: empty port");
  EXPECT_EQ(with_context(parse_port("1"), "x").value(), 8443);
}

TEST(Error, MonadicOperationsCarryTheError) {
  auto doubled = parse_port("x").transform([](int p) { return p * 2; });
  EXPECT_EQ(*doubled, 16886);
  auto chained = parse_port("").and_then([](int p) -> Result<std::string> { return std::to_string(p); });
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().to_string(), "empty port");
  Result<void> ok;
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace lumora
