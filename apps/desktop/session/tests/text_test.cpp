#include "text.hpp"

#include <gtest/gtest.h>

namespace lumora::session {
namespace {

TEST(IsUtf8, TellsBrokenSequences) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("\xEF\xBF\xBD"));  // a literal replacement character
  EXPECT_FALSE(is_utf8("\xC0\xAF"));     // overlong
  EXPECT_FALSE(is_utf8("ab\xE2\x82"));   // cut short
}

}  // namespace
}  // namespace lumora::session
