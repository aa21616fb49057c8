/*
 * Checks the listing of X11 windows at three levels: the parsers on fixed property text, the JSON
 * form of the result, and list_windows itself under different environments. The last test runs a
 * virtual X server with a window manager and a client that prints the ids of its windows, then
 * compares them with the list. Environment variables belong to the whole test process, so the
 * tests that call list_windows first set or clear the ones they depend on.
 */
#include "lumora/media/window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lumora/core/log.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::media::window {

// GoogleTest finds this by argument-dependent lookup, so it must stay in WindowInfo's namespace
// and outside the unnamed one. Absent fields print as "-", for example {8, "xlogo", -, -}.
void PrintTo(const WindowInfo& w, std::ostream* os) {
  *os << "{" << w.handle << ", \"" << w.title << "\", " << (w.pid ? std::to_string(*w.pid) : "-") << ", "
      << w.app.value_or("-") << "}";
}

namespace {

using x11::parse_client_list;
using x11::parse_window;
using x11::unquote;

TEST(WindowListParsing, ClientList) {
  EXPECT_TRUE(parse_client_list("_NET_CLIENT_LIST(WINDOW): window id 0x1e").empty());
  // Ids start after the "#"; without it, as above, the list is empty. 0x1e gives 30 and 0x2A gives
  // 42, while the capital prefix of 0X2B and the non-number zz are skipped without spoiling the
  // rest.
  EXPECT_EQ(parse_client_list("_NET_CLIENT_LIST(WINDOW): window id # 0x1e,  0x2A , 0X2B, zz"),
            (std::vector<std::uint64_t>{30, 42}));
  // A doubled prefix still reads as 16, but a plus sign or a prefix without digits is dropped. A
  // value beyond 64 bits is dropped rather than clamped, and the largest 64-bit value is kept.
  EXPECT_EQ(parse_client_list("x # 0x0x10, +0x11, 0x, +, 0x1ffffffffffffffff, 0xffffffffffffffff"),
            (std::vector<std::uint64_t>{16, 0xffffffffffffffffull}));
}

TEST(WindowListParsing, Unquote) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Empty text and "not found" count as no value, even inside quotes. Octal escapes are single
  // bytes: \320\226 is 0xD0 0x96, the UTF-8 form of "Ж". A missing closing quote does not lose the
  // text.
  const Case cases[] = {
      {"  \"Firefox\"  ", "Firefox"},
      {"\"not found\"", std::nullopt},
      {"not found", std::nullopt},
      {"\"\"", std::nullopt},
      {"", std::nullopt},
      {"\"say \\\"hi\\\" \\\\ back\"", "say \"hi\" \\ back"},
      {"\"Заголовок\"", "Заголовок"},
      {"\"\\320\\226\"", "Ж"},
      {"\"unterminated", "unterminated"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.out) << c.in;
}

TEST(WindowListParsing, WindowProperties) {
  // _NET_WM_NAME wins over WM_NAME, the app is the second string of WM_CLASS, and a carriage
  // return at the end of a line is ignored.
  auto w = parse_window(7,
                        "_NET_WM_NAME(UTF8_STRING) = \"Mail\"\r\n"
                        "WM_NAME(STRING) = \"ignored\"\n"
                        "WM_CLASS(STRING) = \"navigator\", \"Browser\"\n"
                        "_NET_WM_PID(CARDINAL) = 4242\n");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (WindowInfo{7, "Mail", 4242u, "Browser"}));

  // The title falls back to WM_NAME when the newer property is missing. The pid 4294967296 is one
  // more than 32 bits can hold, so only the pid is dropped, not the window.
  auto legacy = parse_window(
      8, "_NET_WM_NAME:  not found.\nWM_NAME(STRING) = \"xlogo\"\n_NET_WM_PID(CARDINAL) = 4294967296\n");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, (WindowInfo{8, "xlogo", std::nullopt, std::nullopt}));

  // Without a usable title there is no window, even if its class is known.
  EXPECT_FALSE(parse_window(9, "_NET_WM_NAME(UTF8_STRING) = \"\"\nWM_CLASS(STRING) = \"a\", \"b\"\n"));
  EXPECT_FALSE(parse_window(10, "no properties"));
}

TEST(WindowListJson, AbsentFieldsAreLeftOut) {
  std::vector<WindowInfo> list{{0x1e00003, "Заголовок \"x\"", 42u, "Firefox"},
                               {7, "t", std::nullopt, std::nullopt}};
  // Handles are written in decimal, so 0x1e00003 becomes 31457283, and absent fields are omitted
  // instead of written as null.
  EXPECT_EQ(
      json::to_json(list),
      R"([{"handle":31457283,"title":"Заголовок \"x\"","pid":42,"app":"Firefox"},{"handle":7,"title":"t"}])");
}

TEST(WindowList, WaylandSessionListsNothing) {
  setenv("WAYLAND_DISPLAY", "wayland-9", 1);
  unsetenv("LUMORA_FORCE_X11");
  EXPECT_TRUE(list_windows().empty());
  unsetenv("WAYLAND_DISPLAY");
}

TEST(WindowList, MissingXpropGivesEmptyListAndOneDebugLine) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  // Copied into a string because the pointer from getenv may not survive the setenv below. PATH is
  // put back before the checks so that later tests can find xprop.
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  log::Capture cap;
  EXPECT_TRUE(list_windows().empty());
  setenv("PATH", path.c_str(), 1);
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::debug);
  EXPECT_EQ(recs[0].target, "lumora_media_core::window::x11");
  EXPECT_EQ(recs[0].message, "xprop недоступен");
  EXPECT_EQ(recs[0].fields.at(0).value, "No such file or directory");
}

TEST(WindowList, XpropFailureText) {
  auto r = x11::xprop({"-display", ":lumora-none", "-root"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "xprop [\"-display\", \":lumora-none\", \"-root\"]: код 1");
}

TEST(WindowList, ListsRealWindowsUnderAWindowManager) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  // The window manager matters: it is what maintains _NET_CLIENT_LIST on the root window.
  lumora::testing::Xvfb x(640, 480, /*window_manager=*/true);
  // Must come before the client starts, since the client opens whatever display this variable
  // names.
  setenv("DISPLAY", x.display().c_str(), 1);
  lumora::testing::ProcessOptions o;
  o.capture_stdout = true;
  lumora::testing::Process client({LUMORA_X11_FIXTURE,
                                   "--net-name",
                                   "Редактор — \"кавычки\" \\ слэш",
                                   "--class",
                                   "editor,Editor",
                                   "--pid",
                                   "self",
                                   "--next",
                                   "--wm-name",
                                   "legacy only",
                                   "--next",
                                   "--net-name",
                                   "",
                                   "--class",
                                   "x,Untitled",
                                   "--next",
                                   "--net-name",
                                   "Browser",
                                   "--class",
                                   "navigator,Browser"},
                                  o);
  std::vector<std::uint64_t> ids;
  // All four windows print an id, though only three will be listed.
  for (int i = 0; i < 4; ++i) {
    auto line = client.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    ids.push_back(std::stoull(*line, nullptr, 16));
  }
  std::vector<WindowInfo> windows;
  // The window manager updates its list some time after the windows are mapped, so the listing is
  // repeated until three show up.
  ASSERT_TRUE(lumora::testing::wait_until(
      [&] {
        windows = list_windows();
        return windows.size() >= 3;
      },
      std::chrono::seconds(10)))
      << "listed " << windows.size()
      << "; client list: " << x11::xprop({"-root", "_NET_CLIENT_LIST"}).value_or("?");
  ASSERT_EQ(windows.size(), 3u);
  // The list runs opposite to the order of creation: ids 3, 1, 0. The window of ids[2] has an
  // empty title and is left out.
  EXPECT_EQ(windows[0], (WindowInfo{ids[3], "Browser", std::nullopt, "Browser"}));
  EXPECT_EQ(windows[1], (WindowInfo{ids[1], "legacy only", std::nullopt, std::nullopt}));
  EXPECT_EQ(windows[2], (WindowInfo{ids[0], "Редактор — \"кавычки\" \\ слэш",
                                    static_cast<std::uint32_t>(client.pid()), "Editor"}));
}

}  // namespace
}  // namespace lumora::media::window
