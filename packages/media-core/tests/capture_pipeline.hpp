/*
 * Links the elements of a source bin, in their stored order, into a temporary pipeline and polls
 * its appsink and bus in turn. The chain is linked as given, so a caller whose source needs a
 * converter has to append it to the bin first. Polling ends at the wanted sample count, the
 * deadline or the first pipeline error, and the pipeline is then shut down before the result is
 * chosen.
 */
#pragma once
// Runs a built source into an appsink and returns what it produced: the first sample's caps and
// the number of bytes received, or the pipeline's error.

#include <gst/app/gstappsink.h>

#include <chrono>
#include <string>

#include "lumora/media/capture.hpp"

namespace lumora::media::capture::testing {

struct Captured {
  std::string caps;
  int width = 0;
  int height = 0;
  std::size_t bytes = 0;
  int samples = 0;
};

// Pulls up to `samples` samples (at least one) within `timeout`.
inline Result<Captured> run_source(SourceBin& bin, int samples = 3,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto pipeline = ElementRef::share(gst_pipeline_new(nullptr));
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // Without sync samples arrive as fast as they are made, and a full queue drops its oldest one
  // instead of blocking the source.
  g_object_set(sink, "sync", FALSE, "max-buffers", 4u, "drop", TRUE, nullptr);
  GstElement* prev = nullptr;
  for (auto& e : bin.elements) {
    gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(e.get())));
    if (prev && !gst_element_link(prev, e.get())) return fail("link failed");
    prev = e.get();
  }
  gst_bin_add(GST_BIN(pipeline.get()), sink);
  // `prev` is the last element of the bin, so the bin must hold at least one.
  if (!gst_element_link(prev, sink)) return fail("link to appsink failed");

  Captured out;
  std::string error;
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    error = "state change failed";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (error.empty() && out.samples < samples && std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop look at the bus and the deadline about every 100 ms.
    SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND));
    if (sample) {
      if (out.samples == 0) {
        GstCaps* caps = gst_sample_get_caps(sample.get());
        out.caps = take_string(gst_caps_to_string(caps));
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        // Audio caps have no such fields, which leaves both sizes at 0.
        gst_structure_get_int(s, "width", &out.width);
        gst_structure_get_int(s, "height", &out.height);
      }
      out.bytes += gst_buffer_get_size(gst_sample_get_buffer(sample.get()));
      ++out.samples;
    }
    auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    if (MessagePtr m{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)}) {
      GErrorPtr err;
      gst_message_parse_error(m.get(), err.out(), nullptr);
      error = err ? err->message : "error";
    }
  }
  // GStreamer requires the NULL state before the last reference to a pipeline goes.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  // An error wins over samples already received; fewer samples than asked for still count as
  // success.
  if (!error.empty()) return fail("{}", error);
  if (out.samples == 0) return fail("no sample within {} ms", timeout.count());
  return out;
}

}  // namespace lumora::media::capture::testing
