#include "text.hpp"

#include <gtest/gtest.h>

namespace lumora::session {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"123456", "123456"},
      {" \t\r\n 12 34 \n", "12 34"},
      {"\xC2\xA0"
       "42\xE3\x80\x80",
       "42"},                          // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},  // line separator, next line
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                                                      // zero width space is not white space
      {"\xD0\xBA\xD0\xBE\xD0\xB4 ", "\xD0\xBA\xD0\xBE\xD0\xB4"},  // Cyrillic kept whole
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(IsUtf8, TellsBrokenSequences) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("\xEF\xBF\xBD"));  // a literal replacement character
  EXPECT_FALSE(is_utf8("\xC0\xAF"));     // overlong
  EXPECT_FALSE(is_utf8("ab\xE2\x82"));   // cut short
}

}  // namespace
}  // namespace lumora::session
