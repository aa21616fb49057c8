// What the timecode overlay costs per frame: the same 720p test picture pushed through a bare
// pipeline, a `textoverlay` with a fixed text, and the timecode overlay, whose text (and so its
// layout) changes on every frame. Prints one table; run it on an idle machine.

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "lumora/media/gst.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/overlay.hpp"

namespace {

constexpr int kFrames = 600;
constexpr int kRounds = 3;

// Seconds to push kFrames through `middle` (nullptr: nothing between source and sink).
double run(GstElement* middle) {
  using namespace lumora::media;
  const auto pipeline_ref = ElementRef::share(gst_pipeline_new(nullptr));
  GstElement* pipeline = pipeline_ref.get();
  GstElement* src = gst_element_factory_make("videotestsrc", nullptr);
  g_object_set(src, "num-buffers", kFrames, nullptr);
  GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
  const CapsPtr raw(gst_caps_from_string("video/x-raw,format=I420,width=1280,height=720,framerate=30/1"));
  g_object_set(caps, "caps", raw.get(), nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, caps, sink, nullptr);
  if (middle) {
    gst_bin_add(GST_BIN(pipeline), middle);
    gst_element_link_many(src, caps, middle, sink, nullptr);
  } else {
    gst_element_link_many(src, caps, sink, nullptr);
  }
  auto start = std::chrono::steady_clock::now();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const auto bus = BusRef::adopt(gst_element_get_bus(pipeline));
  const MessagePtr msg(gst_bus_timed_pop_filtered(
      bus.get(), 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!msg || GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_EOS) seconds = -1;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return seconds;
}

double best_of(const char* label, GstElement* (*make)()) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    double s = run(make());
    if (s < 0) {
      std::fprintf(stderr, "%s: pipeline failed\n", label);
      return -1;
    }
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main() {
  if (!lumora::media::init()) return 1;
  double bare = best_of("bare", [] { return static_cast<GstElement*>(nullptr); });
  double fixed = best_of("fixed text", [] {
    GstElement* e = gst_element_factory_make("textoverlay", nullptr);
    g_object_set(e, "text", "1765000000000", "font-desc", "Monospace Bold 48", "shaded-background", TRUE,
                 nullptr);
    return e;
  });
  double timecode = best_of("timecode", [] {
    auto overlay = lumora::media::TimecodeOverlay::create();
    // The pipeline takes its own reference; the overlay's goes when it leaves this scope.
    return overlay ? GST_ELEMENT(gst_object_ref(overlay->element())) : nullptr;
  });
  if (bare < 0 || fixed < 0 || timecode < 0) return 1;
  std::printf("%d frames 1280x720 I420, best of %d\n", kFrames, kRounds);
  std::printf("%-28s %10s %12s %10s\n", "pipeline", "seconds", "us/frame", "x bare");
  auto row = [&](const char* name, double s) {
    std::printf("%-28s %10.3f %12.1f %10.2f\n", name, s, s / kFrames * 1e6, s / bare);
  };
  row("bare (source -> sink)", bare);
  row("textoverlay, fixed text", fixed);
  row("TimecodeOverlay", timecode);
  return 0;
}
