/*
 * Pins the text that debug output is made of. Optional texts are quoted and escaped, while records
 * print as a name with its fields in brackets and can be nested by passing one record's text as a
 * field of another.
 */
#include "lumora/core/debug_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace lumora::debug {
namespace {

TEST(DebugText, TextsAreQuotedSoNothingInThemIsLostOrEndsTheLine) {
  struct Case {
    std::optional<std::string> in;
    std::string_view out;
  };
  // The explicit lengths keep embedded NUL bytes, at which a plain literal would end.
  for (const Case& c : {
           Case{std::nullopt, "none"}, Case{"", R"("")"},
           Case{"none", R"("none")"},  // a text that reads "none" is still told apart from an absent one
           Case{"AB:01", R"("AB:01")"}, Case{"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
           Case{"a\nb\r\tc", R"("a\nb\r\tc")"},
           Case{std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f)"
                                                "\x7f\""},
           Case{std::string("a\0b", 3), R"("a\u0000b")"},
           Case{"\xD0\xBC\xD0\xB8\xD1\x80", "\"\xD0\xBC\xD0\xB8\xD1\x80\""},  // мир
       }) {
    EXPECT_EQ(optional_text(c.in), c.out) << c.out;
  }
}

TEST(DebugText, RecordsNestAndMarkWhatTheyLeaveOut) {
  const std::string inner = Record("Region").field("x", -1).field("width", std::uint32_t{1920}).str();
  EXPECT_EQ(inner, "Region(x=-1, width=1920)");
  // The inner record's text goes in without quotes, so the nesting stays readable.
  EXPECT_EQ(Record("Screen").field("display", 0u).field("region", inner).field("on", true).str(),
            "Screen(display=0, region=Region(x=-1, width=1920), on=true)");
  EXPECT_EQ(Record("Test").str(), "Test");
  EXPECT_EQ(Record("Capture").field("size", "640x360").more().str(), "Capture(size=640x360, ...)");
  // The dots count as one more entry, so without fields no comma precedes them.
  EXPECT_EQ(Record("Capture").more().str(), "Capture(...)");
  EXPECT_EQ(variant("Timeout", "5s"), "Timeout(5s)");
}

}  // namespace
}  // namespace lumora::debug
