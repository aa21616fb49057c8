/*
 * Puts a running millisecond clock on video. create() builds a textoverlay element from a property
 * list, attaches a buffer probe to its video input and moves the element into the returned object.
 * From then on the streaming thread calls the probe, which sets fresh text before the element
 * draws on that buffer.
 */
#include "lumora/media/overlay.hpp"

#include <fmt/format.h>

#include "lumora/media/capture.hpp"

namespace lumora::media {
namespace {

GstPadProbeReturn stamp_frame(GstPad* pad, GstPadProbeInfo*, gpointer) {
  // The pad's parent rather than a reference held by the probe: the element owns the pad, so a
  // reference from the probe would keep the element alive forever.
  GstElement* overlay = GST_PAD_PARENT(pad);
  if (overlay) {
    g_object_set(overlay, "text", TimecodeOverlay::time_text(std::chrono::system_clock::now()).c_str(),
                 nullptr);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::string TimecodeOverlay::time_text(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Clocks set before 1970 give zero instead of a negative number.
  if (now.time_since_epoch().count() < 0) ms = 0;
  return fmt::format("{:013}", ms);
}

Result<TimecodeOverlay> TimecodeOverlay::create() {
  using gst::FromText;
  // The two alignments go in as text to be parsed, because these properties are enums, not
  // strings. The initial text is replaced once the first buffer passes the probe.
  auto created =
      gst::make_with_properties("textoverlay", {{"text", time_text(std::chrono::system_clock::now())},
                                                {"font-desc", std::string("Monospace Bold 48")},
                                                {"valignment", FromText{"top"}},
                                                {"halignment", FromText{"left"}},
                                                {"xpad", std::int32_t{16}},
                                                {"ypad", std::int32_t{16}},
                                                {"shaded-background", true},
                                                {"shading-value", std::uint32_t{255}}});
  if (!created) return fail("textoverlay недоступен ({}): нужен gst-plugins-base с pango", created.error());
  ElementRef element = std::move(*created);
  // This reference is needed just to install the probe, which stays with the pad afterwards.
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element.get(), "video_sink"));
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, stamp_frame, nullptr, nullptr);
  return TimecodeOverlay(std::move(element));
}

}  // namespace lumora::media
