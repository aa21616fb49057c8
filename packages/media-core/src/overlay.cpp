/*
 * Shows the wall-clock time on video as text. create() sets up a textoverlay element and puts a
 * buffer probe on its video input; the probe then rewrites the text when a buffer arrives, before
 * the element handles it, so the picture carries the time at which it reached this point.
 * time_text() formats the value in both places.
 */
#include "lumora/media/overlay.hpp"

#include <fmt/format.h>

#include "element_factory.hpp"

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
  // A time before the epoch becomes zero, so no minus sign reaches the text.
  if (now.time_since_epoch().count() < 0) ms = 0;
  // Padding to 13 digits keeps the width steady: 1500 ms becomes "0000000001500".
  return fmt::format("{:013}", ms);
}

Result<TimecodeOverlay> TimecodeOverlay::create() {
  auto created = detail::create_element("textoverlay");
  if (!created) return fail("textoverlay недоступен ({}): нужен gst-plugins-base с pango", created.error());
  ElementRef element = std::move(*created);
  GstElement* e = element.get();
  g_object_set(e, "text", time_text(std::chrono::system_clock::now()).c_str(), "font-desc",
               "Monospace Bold 48", nullptr);
  gst_util_set_object_arg(G_OBJECT(e), "valignment", "top");
  gst_util_set_object_arg(G_OBJECT(e), "halignment", "left");
  g_object_set(e, "xpad", gint{16}, "ypad", gint{16}, "shaded-background", TRUE, "shading-value", guint{255},
               nullptr);
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(e, "video_sink"));
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, stamp_frame, nullptr, nullptr);
  return TimecodeOverlay(std::move(element));
}

}  // namespace lumora::media
