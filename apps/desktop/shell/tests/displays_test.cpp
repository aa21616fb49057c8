// The shell's monitor list under Xvfb, at scale 1 and with GDK_SCALE=2.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "lumora/testing/process.hpp"

namespace lumora::desktop {
namespace {
using namespace std::chrono_literals;

// Runs the probe program against the given display and returns its output keyed by the first word
// of a line. LUMORA_BINARY_DIR must be set, because getenv's result goes straight into a path.
std::map<std::string, std::string> probe(const std::string& display,
                                         const std::map<std::string, std::string>& env) {
  testing::ProcessOptions o;
  o.env = {{"DISPLAY", display}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
  for (const auto& [k, v] : env) o.env[k] = v;
  // GDK_SCALE can be in both lists; the scale 2 case relies on the value from env reaching the
  // probe.
  o.unset_env = {"WAYLAND_DISPLAY", "GDK_SCALE", "GDK_DPI_SCALE"};
  o.capture_stdout = true;
  auto bin = std::filesystem::path(std::getenv("LUMORA_BINARY_DIR")) /
             "apps/desktop/shell/tests/lumora_desktop_displays_probe";
  auto r = testing::run({bin.string()}, o, 30s);
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, std::string> lines;
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    // Only the first space splits, so JSON and error texts keep theirs; a line without a space is
    // dropped.
    if (auto space = line.find(' '); space != std::string::npos)
      lines[line.substr(0, space)] = line.substr(space + 1);
    at = end + 1;
  }
  return lines;
}

// The JSON of the one monitor without its name, which the X server chooses.
std::string without_name(std::string json) {
  // Erases up to and including the comma before "x", so "index":0,"name":"A","x":0 becomes
  // "index":0,"x":0.
  auto from = json.find(R"("name":)");
  auto to = json.find(R"(,"x")");
  if (from != std::string::npos && to != std::string::npos) json.erase(from, to + 1 - from);
  return json;
}

TEST(DisplaysUnderX, TheScreenAndItsScale) {
  testing::Xvfb xvfb(1280, 800);
  const std::pair<std::string, std::string> cases[] = {{"1", "1.0"}, {"2", "2.0"}};
  for (const auto& [gdk_scale, scale] : cases) {
    SCOPED_TRACE("GDK_SCALE=" + gdk_scale);
    auto lines = probe(xvfb.display(), {{"GDK_SCALE", gdk_scale}});
    // The size stays 1280x800 at both scales: these are device pixels, whereas GDK's own geometry
    // at scale 2 would be 640x400.
    const std::string want =
        R"([{"index":0,"x":0,"y":0,"width":1280,"height":800,"scale":)" + scale + R"(,"primary":true}])";
    EXPECT_EQ(without_name(lines["MAIN"]), want) << lines["MAIN"];
    EXPECT_EQ(lines["WORKER"], lines["MAIN"]) << "the same answer through the main loop";
    EXPECT_EQ(lines["REGION"],
              R"({"kind":"screen","display":0,"region":{"x":0,"y":0,"width":1280,"height":800}})");
    // The probe asks this before it starts its main loop, so the wait has to end by its time
    // limit.
    EXPECT_EQ(lines["UNANSWERED"], "the window's event loop did not answer within 200ms");
  }
}

}  // namespace
}  // namespace lumora::desktop
