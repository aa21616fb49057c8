// Settings on the RTP session inside webrtcbin: sender reports in capture time, and in "cinema"
// mode a retransmission history as long as the receiver's playout margin.

#include <gst/gst.h>

#include <cstring>

#include "lumora/core/log.hpp"
#include "lumora/media/webrtc.hpp"

namespace lumora::media::webrtc {
namespace {

constexpr const char* kRtpSessionTarget = "lumora_media_core::webrtc";

// Fires for elements added at any depth inside webrtcbin and ignores those not made by the
// rtprtxsend factory.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
  // Zero lifts the packet limit, so the history is bounded by time alone. With a packet limit a
  // high bitrate would push out packets the receiver can still ask for within its margin.
  g_object_set(element, "max-size-packets", guint{0}, "max-size-time", guint{kCinemaRtxHistoryMs}, nullptr);
  LUMORA_DEBUG(kRtpSessionTarget, "история RTX под запас «кино»", {"ms", kCinemaRtxHistoryMs});
}

}  // namespace

void sync_rtcp_to_capture_time(GstElement* webrtcbin) {
  ElementRef rtpbin;
  const IteratorPtr it(gst_bin_iterate_elements(GST_BIN(webrtcbin)));
  Value item;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it.get(), item.get())) {
      case GST_ITERATOR_OK: {
        // The pointer is borrowed from the iterator item, so a reference must be taken before the
        // item is reset below.
        auto* child = GST_ELEMENT(g_value_get_object(item.get()));
        GstElementFactory* factory = gst_element_get_factory(child);
        if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtpbin") == 0) {
          rtpbin = ElementRef::share(child);
          done = true;
        }
        g_value_reset(item.get());
        break;
      }
      // The bin's children changed during the walk; the iterator has to be resynchronised and the
      // search starts again.
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it.get());
        break;
      default:
        done = true;
        break;
    }
  }
  if (rtpbin && g_object_class_find_property(G_OBJECT_GET_CLASS(rtpbin.get()), "rtcp-sync-send-time")) {
    // False selects capture time for sender reports, which lets the receiver line up audio and
    // video by when they were captured.
    g_object_set(rtpbin.get(), "rtcp-sync-send-time", FALSE, nullptr);
    return;
  }
  LUMORA_WARN(kRtpSessionTarget,
              "rtpbin в webrtcbin не найден: SR по времени отправки, синхронизация звука невозможна");
}

// Must be connected before webrtcbin creates its retransmission elements, since elements already
// inside do not fire the signal.
void keep_rtx_history(GstElement* webrtcbin) {
  g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);
}

}  // namespace lumora::media::webrtc
