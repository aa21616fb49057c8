#include "lumora/core/utf8.hpp"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const Case& c : {
           Case{"plain", "plain"}, Case{"\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\xBC\xD0\xB8\xD1\x80"},  // мир
           Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
           Case{"a\xFF"
                "b",
                "a" + r + "b"},
           Case{"\xE2\x82", r},  // cut short: one replacement for the valid prefix
           Case{"\xE2\x82x", r + "x"}, Case{"\xC0\xAF", r + r},  // overlong form: each byte on its own
           Case{"\xED\xA0\x80", r + r + r},                      // surrogate
           Case{"\xF4\x90\x80\x80", r + r + r + r},              // above U+10FFFF
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace lumora
