// The runtime's reaction to each signaling message, on a runtime built from scripted parts.
#include <gtest/gtest.h>

#include "lumora/core/log.hpp"
#include "runtime_harness.hpp"

namespace lumora::session {
namespace {

using test::RuntimeHarness;

TEST(Messages, EachMessageIsLoggedWithItsType) {
  RuntimeHarness h;
  log::Capture capture;
  h.feed(protocol::PausePayload{});
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, log::Level::debug);
  EXPECT_EQ(records[0].message, "recv");
  EXPECT_EQ(test::field(records[0], "type"), "pause");
}

}  // namespace
}  // namespace lumora::session
