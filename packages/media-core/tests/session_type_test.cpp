/*
 * Runs a table of environment settings through session detection and through the capture sources'
 * portal question, so that both have to give the same answer. Each row sets or clears three
 * process-wide variables before asking, which leaves nothing over from the row before; the last
 * row's values stay in place when the test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumora/media/session_type.hpp"
#include "lumora/media/stream_config.hpp"

namespace lumora::media {
namespace {

struct SessionEnv {
  const char* wayland_display;  // nullptr: unset
  const char* session_type;
  // Any set value turns Wayland off, even "0" or an empty string, as the last two rows show.
  const char* force_x11;
  bool wayland;
};

void set_or_unset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(SessionType, WaylandUnlessForcedToX11) {
  const SessionEnv cases[] = {
      {nullptr, nullptr, nullptr, false},  {"wayland-0", nullptr, nullptr, true},
      {"", nullptr, nullptr, true},  // set, even empty
      {nullptr, "wayland", nullptr, true}, {nullptr, "Wayland", nullptr, false},
      {nullptr, "x11", nullptr, false},    {"wayland-0", "x11", nullptr, true},
      {"wayland-0", nullptr, "0", false},  {nullptr, "wayland", "", false},
  };
  const CaptureSource desktop[] = {CaptureSource::Screen{0, {}}, CaptureSource::Window{42}};
  // These two kinds answer false in both sorts of session.
  const CaptureSource never[] = {CaptureSource::PipeWire{7, 3}, CaptureSource::Test{}};
  for (const SessionEnv& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.wayland_display ? c.wayland_display : "-") << " "
                 << (c.session_type ? c.session_type : "-") << " " << (c.force_x11 ? c.force_x11 : "-"));
    set_or_unset("WAYLAND_DISPLAY", c.wayland_display);
    set_or_unset("XDG_SESSION_TYPE", c.session_type);
    set_or_unset("LUMORA_FORCE_X11", c.force_x11);
    EXPECT_EQ(capture::is_wayland_session(), c.wayland);
    for (const auto& s : desktop) EXPECT_EQ(s.needs_portal(), c.wayland);
    for (const auto& s : never) EXPECT_FALSE(s.needs_portal());
  }
}

}  // namespace
}  // namespace lumora::media
