// The real window under Xvfb and openbox, in a network namespace with only lo.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lumora/glib/handle.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;

// Needs LUMORA_BINARY_DIR in the environment; a path cannot be built from the null that getenv
// returns without it.
fs::path binary(const char* relative) { return fs::path(std::getenv("LUMORA_BINARY_DIR")) / relative; }

// One X server serves the whole suite, while each test gets its own home folder, since gtest
// builds a new fixture object per test. Programs are started with options() or options_in(), and
// their windows are watched and driven from outside with X tools through x().
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(1280, 800, true); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // Every call within one test names the same home, so a second process finds what the first one
  // stored.
  ProcessOptions options(bool capture = false) const { return options_in(home_.path(), capture); }

  ProcessOptions options_in(const fs::path& home, bool capture) const {
    ProcessOptions o;
    o.env = {{"DISPLAY", xvfb_->display()},
             {"HOME", home.string()},
             {"GDK_BACKEND", "x11"},
             {"NO_AT_BRIDGE", "1"}};
    // With the XDG folders unset, data and cache are found from HOME and so stay in the temporary
    // folder. An inherited value would let the page's storage outlive the test, and the first run
    // would no longer start empty.
    o.unset_env = {"WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"};
    o.capture_stdout = capture;
    return o;
  }

  // Returns what the tool printed and drops its exit code; a tool that fails without output looks
  // like one that found nothing.
  std::string x(std::vector<std::string> argv) const {
    ProcessOptions o;
    o.env = {{"DISPLAY", xvfb_->display()}};
    o.capture_stdout = true;
    return testing::run(std::move(argv), o, 10s).out;
  }

  // The id of the top-level window titled "Lumora Tandem", once it is mapped.
  std::string wait_for_window() const {
    // Stays empty if no window shows up within 20 s, so callers must check it. When several match,
    // the first id printed is taken.
    std::string id;
    testing::wait_until(
        [&] {
          std::string out = x({"xdotool", "search", "--onlyvisible", "--name", "^Lumora Tandem$"});
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        20s);
    return id;
  }

  // Asks for the close through the window manager, as a user's click would, so the program goes
  // through its own shutdown and its exit code means something.
  void close_window() const { x({"wmctrl", "-c", "Lumora Tandem"}); }

  // Reads one figure from xwininfo's output, for example 960 from "Width: 960". A missing label
  // gives -1, so a window that has vanished fails the size checks. The label goes into the regular
  // expression unescaped.
  static int number(const std::string& text, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))"))) return -1;
    return std::stoi(m[1]);
  }

  static testing::Xvfb* xvfb_;
  testing::TempDir home_;
};

testing::Xvfb* WindowTest::xvfb_ = nullptr;

// Copies the window's area from the screen; nothing when the display cannot be opened.
glib::ObjectPtr<GdkPixbuf> screenshot(const std::string& display, int x, int y, int w, int h) {
  // Opened on the first call and kept for the life of the process, whatever `display` says later;
  // this fits because the suite uses a single server. A failed open is kept as well.
  static GdkDisplay* d = gdk_display_open(display.c_str());
  if (!d) return nullptr;
  return glib::ObjectPtr<GdkPixbuf>(
      gdk_pixbuf_get_from_window(gdk_screen_get_root_window(gdk_display_get_default_screen(d)), x, y, w, h));
}

// Looks at every second pixel of every second row, 480 x 360 samples for a 960 x 720 picture. Rows
// may be padded, so they are stepped by the rowstride and not by width times channels.
int distinct_colours(GdkPixbuf* pixbuf) {
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  std::set<std::uint32_t> seen;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); y += 2) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 2) {
      const guchar* q = p + y * stride + x * channels;
      // Packs red, green and blue into one number, so 255, 128, 0 becomes 0xFF8000; a fourth
      // channel is left out.
      seen.insert(static_cast<std::uint32_t>(q[0] << 16 | q[1] << 8 | q[2]));
    }
  }
  return static_cast<int>(seen.size());
}

TEST_F(WindowTest, AppWindowShowsTheEmbeddedPageAndClosesAtOnce) {
  Process app({binary("apps/desktop/shell/lumora_desktop").string()}, options());
  const std::string id = wait_for_window();
  // The tools below all need the id, so there is nothing to go on with without it.
  ASSERT_FALSE(id.empty()) << "no window appeared";

  const std::string info = x({"xwininfo", "-id", id});
  EXPECT_EQ(number(info, "Width"), 960) << info;
  EXPECT_EQ(number(info, "Height"), 720) << info;
  const std::string hints = x({"xprop", "-id", id, "WM_NORMAL_HINTS", "WM_NAME", "_NET_WM_ICON"});
  EXPECT_NE(hints.find("program specified minimum size: 720 by 520"), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Lumora Tandem\""), std::string::npos) << hints;
  EXPECT_NE(hints.find("Icon (32 x 32)"), std::string::npos) << hints.substr(0, 300);

  // The page is drawn from the embedded table: the content is more than one colour. Its first
  // command starts the media framework on the window's thread, which in a new home scans every
  // plug-in before the window shows anything: slow on a loaded machine.
  const int left = number(info, "Absolute upper-left X");
  // Both corners are in screen coordinates, as the screenshot is cut out of the root window. It
  // therefore shows whatever is on screen at that place, and the window must not move meanwhile.
  const int top = number(info, "Absolute upper-left Y");
  glib::ObjectPtr<GdkPixbuf> shot;
  bool drawn = testing::wait_until(
      [&] {
        // A blank window has a single colour and a plain two-colour one still does not count: more
        // than two are needed. The picture stays in `shot` after a timeout too, so the last
        // attempt can be saved.
        shot = screenshot(xvfb_->display(), left, top, 960, 720);
        return shot && distinct_colours(shot.get()) > 2;
      },
      90s);
  ASSERT_TRUE(shot);
  // Saved before `drawn` is checked, so a failed run leaves the picture that its message points
  // to.
  gdk_pixbuf_save(shot.get(), binary("apps/desktop/shell/tests/window.png").c_str(), "png", nullptr, nullptr);
  shot.reset();
  EXPECT_TRUE(drawn) << "the page was not drawn; see window.png";

  // The window manager keeps it at its minimum, and it grows freely.
  x({"xdotool", "windowsize", id, "400", "300"});
  // Resizing is asynchronous, so this waits for the width to leave 960. The result is not checked
  // here, because the sizes are read again below: the request for 400 x 300 must have been raised
  // to 720 x 520.
  testing::wait_until([&] { return number(x({"xwininfo", "-id", id}), "Width") != 960; }, 3s);
  const std::string small = x({"xwininfo", "-id", id});
  EXPECT_EQ(number(small, "Width"), 720) << small;
  EXPECT_EQ(number(small, "Height"), 520) << small;
  // Above the minimum in both directions and still within the 1280 x 800 screen.
  x({"xdotool", "windowsize", id, "1100", "760"});
  testing::wait_until([&] { return number(x({"xwininfo", "-id", id}), "Width") == 1100; }, 3s);
  EXPECT_EQ(number(x({"xwininfo", "-id", id}), "Width"), 1100);

  close_window();
  EXPECT_EQ(app.wait_for(5s), 0);
}

TEST_F(WindowTest, BridgeRoundTripPolicyAndStoredPreferences) {
  // Both runs use the same home_: the first must find no stored preferences, the second those the
  // first one left. Each host process is local to its round, so the two never overlap.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Process host({binary("apps/desktop/shell/tests/lumora_desktop_window_host").string()}, options(true));
    std::optional<std::string> line;
    // Skips lines that are not reports. The 30 s apply to each line, not to the whole wait. When
    // the output ends or times out it returns a JSON null, which parses but is no object, so the
    // ASSERT that follows stops the test.
    auto next_report = [&] {
      while ((line = host.read_line(30s))) {
        if (line->starts_with("REPORT ")) return json::parse(line->substr(7));
      }
      return json::parse("null");
    };
    auto report = next_report();
    ASSERT_TRUE(report && report->as_object()) << "no report from the page";
    const json::Object& r = *report->as_object();
    // The found value is dereferenced unchecked, so the page has to report every key that is asked
    // for here.
    auto text = [&](std::string_view key) { return json::to_string(*r.find(key)); };

    EXPECT_EQ(text("inline"), "true") << "the inline script listed in the policy runs";
    EXPECT_EQ(text("injected"), "false") << "a script added at run time is blocked";
    EXPECT_EQ(text("eval"), "false");
    EXPECT_NE(text("violations").find("script-src"), std::string::npos) << text("violations");
    // A number near the top of a double's range, a non-ASCII string and a null must come back
    // unchanged after crossing the bridge both ways.
    EXPECT_EQ(text("echo"), R"({"ok":{"big":1e300,"list":[1,"два",null]}})");
    EXPECT_EQ(text("late"), R"({"ok":{"on_main_thread":false}})");
    EXPECT_EQ(text("missing"), R"({"err":"command no_such_command not found"})");
    EXPECT_NE(text("noArgs").find("invalid args `value` for command `echo`"), std::string::npos)
        << text("noArgs");
    EXPECT_NE(text("shellOp").find("not allowed"), std::string::npos) << text("shellOp");
    EXPECT_NE(text("malformed").find("invalid call"), std::string::npos) << text("malformed");
    EXPECT_EQ(text("burst"), R"({"ok":null})");
    // Builds "[0,1,...,199]"; comparing the whole text catches lost, repeated and reordered events
    // alike.
    std::string want = "[";
    for (int i = 0; i < 200; ++i) want += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(text("events"), want + "]") << "every event, in order";
    EXPECT_EQ(text("popup"), "true") << "new windows are refused";
    EXPECT_EQ(text("notifications"), R"("denied")") << "permission requests are denied";
    EXPECT_EQ(text("geolocation"), R"("denied")");
    // The page stores JSON text, so the value is a string holding JSON and its inner quotes appear
    // escaped.
    EXPECT_EQ(text("stored"), run == 0 ? "null" : R"("{\"runs\":1}")")
        << "stored preferences survive a restart";

    // The page sends a second report once it has tried to navigate away; arriving at all shows
    // that the page and its bridge are still alive.
    auto after = next_report();
    ASSERT_TRUE(after && after->as_object());
    EXPECT_EQ(json::to_string(*after->as_object()->find("after_navigation")),
              R"("lumora://localhost/index.html")")
        << "navigation away from the page is refused";

    // A command still runs on the async runtime; the process ends at once all the same.
    close_window();
    EXPECT_EQ(host.wait_for(5s), 0);
  }
}

// Answers that come after the page has sent nothing for longer than the webview keeps the script
// context it delivered the call in (10 s), each followed at once by quick calls. Two windows side
// by side share the rounds, so the test takes half as long; every call must be answered and
// neither process may die.
TEST_F(WindowTest, LateAnswersAfterASilentPageAreDeliveredAndTheBridgeKeepsWorking) {
  constexpr int kHosts = 2;
  constexpr int kRounds = 10;
  // The host is optional because its options need the path of `home` first. Members are destroyed
  // in reverse order, so the process object goes before the folder it works in.
  struct Run {
    testing::TempDir home;
    std::optional<Process> host;
    std::vector<std::string> progress;
    std::optional<std::string> report;
    std::optional<int> ended;
  };
  // Sized once and never grown: the reader threads hold references to its elements.
  std::vector<Run> runs(kHosts);
  std::vector<std::thread> readers;
  for (int i = 0; i < kHosts; ++i) {
    ProcessOptions o = options_in(runs[i].home.path(), true);
    o.env["LUMORA_HOST_PAGE"] = "late.html";
    o.env["LUMORA_LATE_ROUNDS"] = std::to_string(kRounds);
    // The rounds walk the answer's delay across the webview's idle timer.
    o.env["LUMORA_LATE_BASE_MS"] = std::to_string(10050 + 150 * i);
    // With the bases 150 ms apart, at 10050 and 10200, the two windows follow different delays
    // over the same spread.
    o.env["LUMORA_LATE_SPREAD_MS"] = "3000";
    runs[i].host.emplace(
        std::vector<std::string>{binary("apps/desktop/shell/tests/lumora_desktop_window_host").string()}, o);
  }
  for (Run& run : runs) {
    // One thread per host, so a silent window does not hold up reading the other. Each thread
    // touches only its own Run, and the main thread looks at the results after the joins, so no
    // lock is needed.
    readers.emplace_back([&run] {
      const auto end = std::chrono::steady_clock::now() + 300s;
      while (std::chrono::steady_clock::now() < end) {
        // Passes on only the time that is left, so the 300 s bound the whole run and not each
        // line.
        auto line = run.host->read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!line) break;
        if (line->starts_with("PROGRESS ")) run.progress.push_back(line->substr(9));
        if (line->starts_with("REPORT ")) {
          run.report = line->substr(7);
          return;
        }
      }
      // Reached only without a report. It keeps the exit code if the process has ended, so the
      // failure message can tell a crash from a window that hangs, shown as "no exit".
      run.ended = run.host->wait_for(5s);
    });
  }
  // All threads are joined before the first ASSERT: one that returned early with a joinable thread
  // left would terminate the test program.
  for (auto& reader : readers) reader.join();

  for (int i = 0; i < kHosts; ++i) {
    SCOPED_TRACE("window " + std::to_string(i));
    Run& run = runs[i];
    ASSERT_TRUE(run.report) << "the window ended with "
                            << (run.ended ? std::to_string(*run.ended) : "no exit") << " after "
                            << run.progress.size() << " rounds";
    // Nothing has asked this window to close, so an exit by now would be a crash after the last
    // answer.
    EXPECT_TRUE(run.host->running()) << "the window died after its report";
    auto report = json::parse(*run.report);
    ASSERT_TRUE(report && report->as_object()) << *run.report;
    const json::Array* rounds = report->as_object()->find("rounds")->as_array();
    ASSERT_TRUE(rounds);
    ASSERT_EQ(rounds->size(), static_cast<std::size_t>(kRounds)) << *run.report;
    for (const json::Value& round : *rounds) {
      const json::Object& r = *round.as_object();
      // The page reports the number of items, not the items, so this shows that the large answer
      // arrived complete and came from off the window's thread.
      EXPECT_EQ(json::to_string(*r.find("late")), R"({"items":200,"on_main_thread":false})")
          << json::to_string(round);
      EXPECT_EQ(json::to_string(*r.find("quick")), "true") << json::to_string(round);
      // Confirms that the round really outlasted the 10 s; a shorter wait would pass without
      // testing the late case.
      const std::uint64_t* waited = r.find("waited_ms")->as_uint();
      EXPECT_TRUE(waited && *waited >= 10000) << json::to_string(round);
    }
  }
}

}  // namespace
}  // namespace lumora::desktop
