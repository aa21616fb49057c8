// Pointer frames byte for byte, the buttons' wire names and the forgiving button parser.

#include <gtest/gtest.h>

#include "lumora/lg_ssap/pointer.hpp"

namespace lumora::lg_ssap {
namespace {

using Key = RemoteButton::Key;

// Each frame is a run of key:value lines closed by an empty line, so the expected strings end in
// two newlines.
TEST(PointerFrames, ExactBytes) {
  EXPECT_EQ(move_frame(-5, 12, 0), "type:move\ndx:-5\ndy:12\ndown:0\n\n");
  // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int and the
  // minus sign would be applied only afterwards.
  EXPECT_EQ(move_frame(0, -2147483647 - 1, 1), "type:move\ndx:0\ndy:-2147483648\ndown:1\n\n");
  EXPECT_EQ(click_frame(), "type:click\n\n");
  // Ten characters of type:click plus two newlines make 12.
  EXPECT_EQ(click_frame().size(), 12u);
  EXPECT_EQ(button_frame(Key::enter), "type:button\nname:ENTER\n\n");
  EXPECT_EQ(button_frame(RemoteButton::digit(7)), "type:button\nname:7\n\n");
}

TEST(RemoteButton, WireNamesInOrder) {
  const char* names[] = {"UP",          "DOWN", "LEFT",     "RIGHT",      "ENTER",  "BACK",
                         "EXIT",        "HOME", "MENU",     "INFO",       "RED",    "GREEN",
                         "YELLOW",      "BLUE", "VOLUMEUP", "VOLUMEDOWN", "MUTE",   "CHANNELUP",
                         "CHANNELDOWN", "PLAY", "PAUSE",    "STOP",       "REWIND", "FASTFORWARD"};
  // The index is cast straight to Key, so names has to follow the enumerators: index 4 must be
  // Key::enter, whose wire name is ENTER. A key inserted in the middle shifts the rest and fails
  // here.
  for (int i = 0; i < 24; ++i) {
    RemoteButton button(static_cast<Key>(i));
    EXPECT_EQ(button.name(), names[i]);
    EXPECT_EQ(RemoteButton::parse(names[i]), button) << names[i];
  }
  for (std::uint8_t d = 0; d < 10; ++d) EXPECT_EQ(RemoteButton::digit(d).name(), std::string(1, '0' + d));
}

TEST(RemoteButton, ParseIsForgivingAboutCaseAndBlanksOnly) {
  struct Case {
    std::string_view text;
    std::optional<RemoteButton> button;
  };
  // Letter case and surrounding Unicode blanks are forgiven, while inner blanks and hyphens are
  // not. A digit has to stand alone, so "0" parses but "07" and "10" do not. The "ОК" that yields
  // nothing is written in Cyrillic letters, unlike the Latin "ok".
  const Case cases[] = {
      {"  ok\t", Key::enter},
      {"volume_down", Key::volume_down},
      {"Forward", Key::fast_forward},
      {"channel_up", Key::channel_up},
      {"CHANNEL_DOWN", Key::channel_down},
      {"Volume_Up", Key::volume_up},
      {"\u00a0home\u3000", Key::home},  // no-break space, ideographic space
      {"\n7\r\n", RemoteButton::digit(7)},
      {"0", RemoteButton::digit(0)},
      {"07", std::nullopt},
      {"10", std::nullopt},
      {"", std::nullopt},
      {" \u2003 ", std::nullopt},
      {"volume-up", std::nullopt},
      {"fast forward", std::nullopt},
      {"ОК", std::nullopt},
      {"\u00a0", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteButton::parse(c.text), c.button) << c.text;
}

}  // namespace
}  // namespace lumora::lg_ssap
