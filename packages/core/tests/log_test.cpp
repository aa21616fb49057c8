/*
 * Covers logging from the filter to the printed line. The filter test parses directive lists and
 * asks whether a level is enabled for a target. The other tests log through the macros while a
 * capture is alive, then format the captured records; the last one also compares them with
 * standard output.
 */
#include "lumora/core/log.hpp"

#include <gtest/gtest.h>

namespace lumora::log {
namespace {

TEST(LogFilter, DirectivesAndFallback) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  // A directive covers its target and what follows it after "::", so lumora_signaling=debug
  // reaches lumora_signaling::ws but not lumora_signaling_extra. Where two directives match, the
  // longer target decides: the error directive refuses a warning from lumora_signaling::ws.
  const Case cases[] = {
      {"info", Level::info, "lumora_signaling::ws", true},
      {"info", Level::debug, "lumora_signaling::ws", false},
      {"info,lumora_signaling=debug", Level::debug, "lumora_signaling::ws", true},
      {"info,lumora_signaling=debug", Level::debug, "lumora_signaling", true},
      {"info,lumora_signaling=debug", Level::debug, "lumora_signaling_extra", false},
      {"info,lumora_signaling=debug", Level::debug, "lumora_session", false},
      {"warn,lumora_signaling=debug,lumora_signaling::ws=error", Level::warn, "lumora_signaling::ws", false},
      {"warn,lumora_signaling=debug,lumora_signaling::ws=error", Level::debug, "lumora_signaling::room",
       true},
      {"debug,lumora_media_core=off", Level::error, "lumora_media_core::capture", false},
      {"TRACE", Level::trace, "x", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  // One bad directive spoils the list: the last text starts with a valid "info", yet gives no
  // filter.
  for (const char* bad : {"", "lumora=shout", "=info", "a b=info", "info,lumora=debug=trace"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
  EXPECT_FALSE(Filter::default_filter().enabled(Level::debug, "x"));
  EXPECT_TRUE(Filter::default_filter().enabled(Level::info, "x"));
}

TEST(Log, RecordsCarryTargetMessageAndFields) {
  Capture cap;
  LUMORA_INFO("lumora_signaling::ws", "ws connect", {"room", "123456"}, {"peer_id", 7}, {"tls", true});
  LUMORA_WARN("lumora_core", "with spaces", {"error", "a b \"c\""});
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  // The level is padded to five characters, hence the leading blank.
  EXPECT_EQ(format_record(recs[0]), " INFO lumora_signaling::ws: ws connect room=123456 peer_id=7 tls=true");
  EXPECT_EQ(format_record(recs[1]), " WARN lumora_core: with spaces error=\"a b \\\"c\\\"\"");
}

// Text from peers lands in messages and fields: no control character may start a line of its own
// or reach the terminal, and ordinary UTF-8 stays as written.
TEST(Log, ControlCharactersAreEscapedOnOneLine) {
  struct Case {
    std::string message;
    std::string value;
    std::string printed;
  };
  // A value is quoted once it needs an escape, even without blanks; the message is escaped but not
  // quoted.
  const std::vector<Case> cases{
      {"peer\nFAKE  INFO x: y", "a\nb", "peer\\nFAKE  INFO x: y text=\"a\\nb\""},
      {"cr\rback", "v\r", "cr\\rback text=\"v\\r\""},
      {"esc \x1b[31mred", "\x1b[2J", "esc \\x1b[31mred text=\"\\x1b[2J\""},
      {std::string("nul\0x", 5), std::string("\0", 1), "nul\\x00x text=\"\\x00\""},
      {"bell\a tab\t del\x7f", "\x01\x1f\x7f", "bell\\x07 tab\\t del\\x7f text=\"\\x01\\x1f\\x7f\""},
      {"телевизор подключён", "Гостиная", "телевизор подключён text=Гостиная"},
  };
  for (const auto& c : cases) {
    // A fresh capture in each round keeps the count at one record.
    Capture cap;
    testing::internal::CaptureStdout();
    LUMORA_WARN("lumora_core", c.message, {"text", c.value});
    std::string out = testing::internal::GetCapturedStdout();
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(format_record(recs[0]), " WARN lumora_core: " + c.printed);
    ASSERT_FALSE(out.empty());
    // The first newline must also be the last character, which rules out a second line.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    EXPECT_TRUE(out.ends_with(" WARN lumora_core: " + c.printed + "\n")) << out;
  }
}

}  // namespace
}  // namespace lumora::log
