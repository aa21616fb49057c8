#include "lumora/media/overlay.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lumora/media/init.hpp"
#include "registry.hpp"

namespace lumora::media {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class OverlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
};

TEST_F(OverlayTest, TimeText) {
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point at;
    std::string text;
  } cases[] = {
      {epoch + 123ms, "0000000000123"},
      {epoch + 1'765'000'000'123ms, "1765000000123"},
      {epoch + 1'765'000'000'123ms + 999us, "1765000000123"},
      {epoch + 999'999'999'999ms, "0999999999999"},  // 2001-09-09, just before 13 digits are needed
      {epoch + 9'000'000'000'000ms, "9000000000000"},
      {epoch, "0000000000000"},
      {epoch - 5s, "0000000000000"},
      {epoch - 1us, "0000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimecodeOverlay::time_text(c.at), c.text);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

struct Frame {
  int width = 0, height = 0;
  std::vector<std::uint8_t> luma;  // tightly packed
  std::uint8_t at(int x, int y) const { return luma[static_cast<std::size_t>(y * width + x)]; }
};

Frame copy_luma(GstSample* sample) {
  Frame f;
  GstVideoInfo info;
  gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
  GstVideoFrame vf;
  if (!gst_video_frame_map(&vf, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return f;
  f.width = GST_VIDEO_FRAME_WIDTH(&vf);
  f.height = GST_VIDEO_FRAME_HEIGHT(&vf);
  const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0));
  int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0);
  for (int y = 0; y < f.height; ++y)
    f.luma.insert(f.luma.end(), data + y * stride, data + y * stride + f.width);
  gst_video_frame_unmap(&vf);
  return f;
}

struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};

// Pixels that the overlay drew bright on the black test picture.
Box bright_box(const Frame& f) {
  Box b;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (f.at(x, y) > 128) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
    }
  }
  return b;
}

TEST_F(OverlayTest, BurnsTheCurrentTimeIntoEachFrame) {
  auto overlay = TimecodeOverlay::create();
  ASSERT_TRUE(overlay) << overlay.error().to_string();

  const auto pipeline_ref = ElementRef::share(gst_pipeline_new(nullptr));
  GstElement* pipeline = pipeline_ref.get();
  GstElement* src = gst_element_factory_make("videotestsrc", nullptr);
  g_object_set(src, "is-live", TRUE, "num-buffers", 10, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "pattern", "black");
  GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
  CapsPtr raw(gst_caps_from_string("video/x-raw,format=I420,width=640,height=360,framerate=30/1"));
  g_object_set(caps, "caps", raw.get(), nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, caps, overlay->element(), sink, nullptr);
  ASSERT_TRUE(gst_element_link_many(src, caps, overlay->element(), sink, nullptr));

  std::uint64_t before = now_ms();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Frame> frames;
  std::vector<std::string> texts;
  while (SamplePtr sample{gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)}) {
    frames.push_back(copy_luma(sample.get()));
    sample.reset();
    GCharPtr text;
    g_object_get(overlay->element(), "text", text.out(), nullptr);
    texts.emplace_back(text.get());
  }
  std::uint64_t after = now_ms();
  gst_element_set_state(pipeline, GST_STATE_NULL);

  ASSERT_EQ(frames.size(), 10u);
  for (const auto& t : texts) {
    ASSERT_EQ(t.size(), 13u) << t;
    ASSERT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
    EXPECT_GE(std::stoull(t), before);
    EXPECT_LE(std::stoull(t), after);
  }
  EXPECT_LT(std::stoull(texts.front()), std::stoull(texts.back()));

  // Drawn at the top left, 16 pixels in; the rest of the picture stays black.
  Box first = bright_box(frames.front());
  ASSERT_FALSE(first.empty());
  EXPECT_GE(first.x0, 16);
  EXPECT_GE(first.y0, 16);
  EXPECT_LT(first.x0, 40);
  EXPECT_LT(first.y0, 48);
  EXPECT_LT(first.y1, frames.front().height / 2);
  EXPECT_GT(first.x1 - first.x0, 200);  // thirteen large digits

  // The millisecond digits at the right end of the text change from the first frame to the last.
  const Frame& a = frames.front();
  const Frame& b = frames.back();
  int changed = 0;
  for (int y = first.y0; y <= first.y1; ++y) {
    for (int x = first.x1 - (first.x1 - first.x0) / 5; x <= first.x1; ++x)
      changed += a.at(x, y) != b.at(x, y);
  }
  EXPECT_GT(changed, 20);
}

TEST_F(OverlayTest, ElementIsReleasedWithItsOwners) {
  gpointer watched = nullptr;
  {
    auto overlay = TimecodeOverlay::create();
    ASSERT_TRUE(overlay);
    watched = overlay->element();
    g_object_add_weak_pointer(G_OBJECT(watched), &watched);
  }
  EXPECT_EQ(watched, nullptr);
}

TEST_F(OverlayTest, MissingTextRendererIsNamed) {
  testing::HiddenFactories hidden({"textoverlay"});
  auto overlay = TimecodeOverlay::create();
  ASSERT_FALSE(overlay);
  EXPECT_EQ(overlay.error().to_string(),
            "textoverlay недоступен (Failed to find element factory with name 'textoverlay' for creating "
            "element): нужен gst-plugins-base с pango");
}

}  // namespace
}  // namespace lumora::media
