/*
 * Checks white space trimming on UTF-8 text and the short text form of durations. Trimming is
 * tested twice: with chosen rows that include broken byte sequences, and with every code point
 * that UTF-8 can encode, built by a small encoder kept here. The duration table fixes the choice
 * of unit and the fraction.
 */
#include "lumora/core/text.hpp"

#include <gtest/gtest.h>

#include "lumora/core/utf8.hpp"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Encodes one code point by hand. The caller must leave out surrogates, which this function would
// encode like other three-byte values.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte takes the bits above the low six: U+00A0 gives 0xC0 | 2 = 0xC2, then 0x80 |
    // 0x20 = 0xA0.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+3000 becomes E3 80 80, since its top four bits are 3 and the rest are zero.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(TrimWhiteSpace, CutsUnicodeWhiteSpaceAtTheEnds) {
  struct Case {
    std::string_view in, both, start, end;
  };
  // Some literals are split after a hex escape, because "\xA042" would be read as one long escape.
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"123456", "123456", "123456", "123456"},
      {"  1234 ", "1234", "1234 ", "  1234"},
      {"\xC2\xA0"
       "42\xE3\x80\x80",
       "42", "42\xE3\x80\x80",
       "\xC2\xA0"
       "42"},
      {"\xE2\x80\xA8x\xC2\x85", "x", "x\xC2\x85", "\xE2\x80\xA8x"},
      {" \t\r\n 12 34 \n", "12 34", "12 34 \n", " \t\r\n 12 34"},
      {"\t\n\v\f\r1 2\r\n", "1 2", "1 2\r\n", "\t\n\v\f\r1 2"},
      {"\u00a0\u2003\u3000код\u2028\u0085", "код", "код\u2028\u0085", "\u00a0\u2003\u3000код"},
      {"\u1680\u2000\u200a\u2029\u202f\u205fx\u2000", "x", "x\u2000",
       "\u1680\u2000\u200a\u2029\u202f\u205fx"},
      {"\u200b1\u200b", "\u200b1\u200b", "\u200b1\u200b", "\u200b1\u200b"},          // zero width space
      {"\ufeff 1 \ufeff", "\ufeff 1 \ufeff", "\ufeff 1 \ufeff", "\ufeff 1 \ufeff"},  // byte order mark
      {"\u001c1\u001f", "\u001c1\u001f", "\u001c1\u001f", "\u001c1\u001f"},          // separators, no space
      {"\xD0\xBA\xD0\xBE\xD0\xB4 ", "\xD0\xBA\xD0\xBE\xD0\xB4", "\xD0\xBA\xD0\xBE\xD0\xB4 ",
       "\xD0\xBA\xD0\xBE\xD0\xB4"},
      // Bytes that are not UTF-8 stop the trimming, even when they look like the tail of a space.
      {"\xff 1 ", "\xff 1", "\xff 1 ", "\xff 1"},
      {" 1 \xA0", "1 \xA0", "1 \xA0", " 1 \xA0"},  // lone continuation byte
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong blank
      {"\xE3\x80x \xE3\x80", "\xE3\x80x \xE3\x80", "\xE3\x80x \xE3\x80", "\xE3\x80x \xE3\x80"},  // cut short
      {" x\xC2\xA0\xA0", "x\xC2\xA0\xA0", "x\xC2\xA0\xA0", " x\xC2\xA0\xA0"},  // one byte too many
      {"\xE2\x80\xA8\xE2\x80\xA8", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_white_space_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
  }
}

// The White_Space property holds 25 code points; every one of them is cut from either end and no
// other character is.
TEST(TrimWhiteSpace, KnowsExactlyTheWhiteSpaceProperty) {
  int spaces = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form, so the check below would fail on them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string one = utf8_of(c);
    ASSERT_TRUE(is_utf8(one)) << std::hex << static_cast<std::uint32_t>(c);
    const std::string text = one + "x" + one;
    // The expected text relies on is_white_space, so the loop proves that trimming agrees with it;
    // the total after the loop then checks that function's own count.
    const std::string_view want = is_white_space(c) ? "x" : std::string_view(text);
    ASSERT_EQ(trim_white_space(text), want) << std::hex << static_cast<std::uint32_t>(c);
    spaces += is_white_space(c);
  }
  EXPECT_EQ(spaces, 25);
}

TEST(DurationText, WritesTheLargestWholeUnitWithItsFraction) {
  // Seconds are the largest unit, so 120s does not turn into minutes. Below one second the unit
  // steps down until the whole part is not zero: 2500us prints as 2.5ms. Trailing zeros of the
  // fraction are dropped, and a negative duration prints as 0ns.
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {5s, "5s"},
      {60s, "60s"},
      {90s, "90s"},
      {120s, "120s"},
      {1500ms, "1.5s"},
      {61'250ms, "61.25s"},
      {1'000'000'001ns, "1.000000001s"},
      {500ms, "500ms"},
      {300ms, "300ms"},
      {1ms, "1ms"},
      {2500us, "2.5ms"},
      {2500ns, "2.5µs"},
      {1'000'001ns, "1.000001ms"},
      {40us, "40µs"},
      {1'250ns, "1.25µs"},
      {999ns, "999ns"},
      {7ns, "7ns"},
      {0ns, "0ns"},
      {-3s, "0ns"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(duration_text(d), want) << d.count();
}

}  // namespace
}  // namespace lumora
