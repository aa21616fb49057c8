/*
 * Holds the lossy repair and the fault report to the same split of broken UTF-8: utf8_lossy puts
 * one U+FFFD in place of each invalid part, while utf8_fault describes just the first, and is_utf8
 * must agree with it.
 */
#include "lumora/core/utf8.hpp"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The literal after \xFF is split because a hex escape would otherwise take the b as another
  // digit.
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

TEST(Utf8Fault, NamesTheFirstFaultInRustsWords) {
  struct Case {
    std::string in;
    std::string fault;  // empty: valid
  };
  // Indexes count bytes: in ab E2 82 x the fault starts at 2 and spans E2 82, without the x. A
  // sequence cut by the end of input is incomplete and gets no length.
  for (const Case& c : {
           Case{"", ""}, Case{"plain \xD0\xBC\xD0\xB8\xD1\x80 \xF0\x9F\x98\x80", ""},
           Case{"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
           Case{"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
           Case{"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
           Case{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
           Case{"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
           Case{"\xFF\xE2\x82", "invalid utf-8 sequence of 1 bytes from index 0"},  // the first one
       }) {
    const auto fault = utf8_fault(c.in);
    EXPECT_EQ(fault ? fault->to_string() : "", c.fault) << c.in;
    EXPECT_EQ(is_utf8(c.in), c.fault.empty());
  }
}

}  // namespace
}  // namespace lumora
