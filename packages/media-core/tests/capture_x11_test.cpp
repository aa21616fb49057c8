// Screen, region and window capture from an X server the test starts itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "capture_pipeline.hpp"
#include "lumora/media/init.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::media::capture {
namespace {

using lumora::testing::ProcessOptions;

// Starts one virtual 640x480 X server for the whole suite and points DISPLAY at it, so both tests
// build a video source, run it and compare the frame size with known geometry. The Wayland
// variables are cleared and DISPLAY is set before a test body builds a source, and that order must
// stay. The server belongs to the static pointer, which suite teardown deletes and resets to null.
class X11Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    ASSERT_TRUE(init());
    x_ = new lumora::testing::Xvfb(640, 480);
    setenv("DISPLAY", x_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  static lumora::testing::Xvfb* x_;
};
lumora::testing::Xvfb* X11Capture::x_ = nullptr;

TEST_F(X11Capture, WholeScreenAndRegionsWithInclusiveEnds) {
  struct Case {
    std::optional<Region> region;
    int width, height;
  };
  // The last region ends exactly at the screen corner, 600+40=640 and 400+80=480. The region
  // starting at -10 must still give the full 200 pixels of width.
  for (const Case& c : {Case{std::nullopt, 640, 480}, Case{Region{0, 20, 320, 180}, 320, 180},
                        Case{Region{-10, 100, 200, 120}, 200, 120}, Case{Region{600, 400, 40, 80}, 40, 80}}) {
    auto bin = build_video_source(CaptureSource::Screen{0, c.region}, true);
    ASSERT_TRUE(bin) << bin.error().to_string();
    auto got = testing::run_source(*bin);
    ASSERT_TRUE(got) << bin->description << ": " << got.error().to_string();
    EXPECT_EQ(got->width, c.width) << bin->description;
    EXPECT_EQ(got->height, c.height) << bin->description;
    // Four bytes per pixel with no row padding: 320x180 gives 230400 bytes per sample.
    EXPECT_EQ(got->bytes / static_cast<std::size_t>(got->samples), std::size_t(c.width) * c.height * 4);
  }
}

TEST_F(X11Capture, WindowByItsId) {
  ProcessOptions o;
  o.env["DISPLAY"] = x_->display();
  o.quiet = true;
  lumora::testing::Process client({"xlogo", "-geometry", "200x150+30+40"}, o);
  std::uint64_t id = 0;
  // The window appears some time after the client starts, so a failed xwininfo or an unmatched
  // output means another try, for up to ten seconds.
  ASSERT_TRUE(lumora::testing::wait_until(
      [&] {
        auto r = lumora::testing::run({"xwininfo", "-name", "xlogo"}, o);
        std::smatch m;
        if (r.status != 0 || !std::regex_search(r.out, m, std::regex("Window id: (0x[0-9a-f]+)")))
          return false;
        id = std::stoull(m[1].str(), nullptr, 16);
        return true;
      },
      std::chrono::seconds(10)));
  auto bin = build_video_source(CaptureSource::Window{id}, false);
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->description, fmt::format("ximagesrc xid=0x{:x}", id));
  auto got = testing::run_source(*bin);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->width, 200);
  EXPECT_EQ(got->height, 150);
}

}  // namespace
}  // namespace lumora::media::capture
