// Time from process start to the interface page's first paint in the real window, for the
// application and for a bare webview window of the same size showing one heading (the reference),
// under Xvfb and openbox in a network namespace with only lo.
//
// First paint: the window shows the page's background colour (before it, the webview is white).
// Heading: the heading's dark text is drawn in the window's top strip.
// Window mapped: the window titled "Lumora Tandem" is viewable (toolkit start-up, before the page).
// Cold: every run gets a new home folder (no webview cache, storage or media registry).
// Warm: the runs share one home folder that a first, unmeasured run has filled.
//
//   bench_page_paint [runs per row, 5 by default]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumora/testing/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using lumora::testing::Process;
using lumora::testing::ProcessOptions;
using lumora::testing::TempDir;
using namespace std::chrono_literals;

constexpr unsigned long kPageBackground = 0xf4f5f7;
constexpr const char* kTitle = "Lumora Tandem";

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct Target {
  Window window;
  int width;
  int height;
};

// The viewable window titled kTitle, looked for below `parent` (the window manager reparents it).
std::optional<Target> find_window(Display* d, Window parent, int depth) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return std::nullopt;
  std::optional<Target> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      bool match = std::strcmp(name, kTitle) == 0;
      XFree(name);
      XWindowAttributes a;
      if (match && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) {
        found = Target{children[i], a.width, a.height};
      }
    }
    if (!found && depth > 0) found = find_window(d, children[i], depth - 1);
  }
  if (children) XFree(children);
  return found;
}

bool shows_background(Display* d, const Target& t) {
  XImage* image = XGetImage(d, t.window, 4, t.height - 4, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  bool yes = (XGetPixel(image, 0, 0) & 0xffffff) == kPageBackground;
  XDestroyImage(image);
  return yes;
}

bool shows_heading(Display* d, const Target& t) {
  XImage* image = XGetImage(d, t.window, 0, 0, t.width, std::min(70, t.height), AllPlanes, ZPixmap);
  if (!image) return false;
  bool yes = false;
  for (int y = 0; y < image->height && !yes; ++y) {
    for (int x = 0; x < image->width && !yes; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      yes = ((p >> 16) & 0xff) < 90 && ((p >> 8) & 0xff) < 90 && (p & 0xff) < 90;
    }
  }
  XDestroyImage(image);
  return yes;
}

struct Sample {
  double mapped_ms = -1;
  double paint_ms = -1;
  double heading_ms = -1;
};

struct Desktop {
  Display* x;
  std::string display;
  std::string bus;
};

Sample measure(const Desktop& desktop, const std::string& program, const std::string& home) {
  Display* d = desktop.x;
  ProcessOptions o;
  o.env = {{"DISPLAY", desktop.display},
           {"DBUS_SESSION_BUS_ADDRESS", desktop.bus},
           {"HOME", home},
           {"GDK_BACKEND", "x11"},
           {"NO_AT_BRIDGE", "1"}};
  o.unset_env = {"WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"};
  o.quiet = true;
  const auto start = Clock::now();
  Process process({program}, o);
  auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  Sample s;
  std::optional<Target> target;
  const auto deadline = start + 30s;
  while (Clock::now() < deadline && s.heading_ms < 0) {
    if (!target) {
      target = find_window(d, DefaultRootWindow(d), 3);
      if (target) s.mapped_ms = since();
    }
    if (target) {
      if (s.paint_ms < 0 && shows_background(d, *target)) s.paint_ms = since();
      if (s.paint_ms >= 0 && shows_heading(d, *target)) s.heading_ms = since();
    }
    std::this_thread::sleep_for(2ms);
  }
  process.terminate();
  // The window is gone before the next run looks for one.
  for (auto end = Clock::now() + 5s; Clock::now() < end && find_window(d, DefaultRootWindow(d), 3);) {
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Row {
  std::string window;
  std::string start;
  double mapped;
  double paint;
  double heading;
};

Row run_row(const Desktop& desktop, const char* label, const std::string& program, bool warm, int runs) {
  std::vector<double> mapped, paints, headings;
  std::optional<TempDir> shared;
  if (warm) {
    shared.emplace();
    measure(desktop, program, shared->path().string());
  }
  for (int i = 0; i < runs; ++i) {
    std::optional<TempDir> own;
    if (!warm) own.emplace();
    Sample s = measure(desktop, program, (warm ? *shared : *own).path().string());
    if (s.mapped_ms >= 0) mapped.push_back(s.mapped_ms);
    if (s.paint_ms >= 0) paints.push_back(s.paint_ms);
    if (s.heading_ms >= 0) headings.push_back(s.heading_ms);
  }
  return {label, warm ? "warm" : "cold", median(mapped), median(paints), median(headings)};
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* in = std::getenv("LUMORA_IN_LO_NETNS"); !in || std::string(in) != "1") {
    std::vector<char*> args{const_cast<char*>(LUMORA_IN_LO_NETNS)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(LUMORA_IN_LO_NETNS, args.data());
    std::perror("in-lo-netns");
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // A desktop session as users have it: an X server with a window manager and a session bus.
  lumora::testing::Xvfb xvfb(1280, 800, true);
  lumora::testing::DbusSession bus;
  Display* d = XOpenDisplay(xvfb.display().c_str());
  if (!d) {
    std::fprintf(stderr, "cannot open display %s\n", xvfb.display().c_str());
    return 1;
  }
  XSetErrorHandler(ignore_x_errors);
  const Desktop desktop{d, xvfb.display(), bus.address()};

  std::vector<Row> rows;
  for (bool warm : {false, true}) {
    rows.push_back(run_row(desktop, "reference (bare webview)", LUMORA_REFERENCE_BIN, warm, runs));
    rows.push_back(run_row(desktop, "lumora_desktop", LUMORA_DESKTOP_BIN, warm, runs));
  }
  XCloseDisplay(d);

  std::printf("time from process start, median of %d runs, %u cores\n\n", runs,
              std::thread::hardware_concurrency());
  std::printf(
      "| window | start | window mapped ms | first paint ms | heading drawn ms | first paint / reference "
      "|\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    const Row& reference = rows[r.start == "cold" ? 0 : 2];
    std::printf("| %s | %s | %.0f | %.0f | %.0f | %.2f |\n", r.window.c_str(), r.start.c_str(), r.mapped,
                r.paint, r.heading, reference.paint > 0 ? r.paint / reference.paint : 0.0);
  }
  return 0;
}
