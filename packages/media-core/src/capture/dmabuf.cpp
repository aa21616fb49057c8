// DMA-BUF frames from PipeWire. GStreamer 1.24 describes DMA-BUF frames as format=DMA_DRM with
// the real layout in drm-format, while pipewiresrc of older PipeWire releases still speaks the
// legacy form (format=BGRx in memory:DMABuf). The pad probes below translate between the two on
// the pipewiresrc source pad so that it and glupload agree on a format.

#include <array>
#include <string_view>
#include <utility>

#include "lumora/core/log.hpp"
#include "lumora/media/capture.hpp"

namespace lumora::media::capture {
namespace {

// Rewrites format descriptions on a pad in two opposite directions. Downstream's answer to a caps
// query is turned into the legacy form so that pipewiresrc finds formats it knows, and the caps
// event pipewiresrc then sends is turned into the DMA_DRM form for the GL elements. Both
// directions read kFormatPairs: a format offered by one must be translatable by the other, or
// negotiation would settle on caps that downstream does not understand. A separate probe drops
// buffers that carry no usable picture.
constexpr const char* kDmabufTarget = "lumora_media_core::capture";
constexpr const char* kDmaBuf = "memory:DMABuf";  // GST_CAPS_FEATURE_MEMORY_DMABUF, without gst/allocators

// A DRM code names the components from the high bits of a little-endian word, GStreamer in memory
// order, which is why BGRx pairs with XR24. A code without a modifier means linear layout.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFormatPairs{{
    {"BGRx", "XR24"},
    {"BGRA", "AR24"},
    {"RGBx", "XB24"},
    {"RGBA", "AB24"},
}};

bool has_dmabuf(const GstCapsFeatures* features) {
  return features && gst_caps_features_contains(features, kDmaBuf);
}

bool is_dma_drm(const GstStructure* s, const GstCapsFeatures* features) {
  const char* format = gst_structure_get_string(s, "format");
  return has_dmabuf(features) && format && std::string_view(format) == "DMA_DRM";
}

// A dropped buffer still counts as a successful push for the source, so capture goes on with the
// next frame.
GstPadProbeReturn drop_empty_buffers(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  if (gst_buffer_n_memory(buffer) == 0 || gst_buffer_get_size(buffer) == 0 ||
      GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED))
    return GST_PAD_PROBE_DROP;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn translate_caps_answer(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (!query || GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* result = nullptr;
  gst_query_parse_caps_result(query, &result);
  if (!result) return GST_PAD_PROBE_OK;
  // `result` belongs to the query, so the translation is made before the query may be replaced
  // below.
  CapsPtr translated = dmabuf_caps_for_pipewire(result);
  if (!gst_query_is_writable(query)) {
    // gst_query_make_writable takes the old reference and may return a different object, so the
    // probe info has to point at what it returns.
    query = gst_query_make_writable(query);
    GST_PAD_PROBE_INFO_DATA(info) = query;
  }
  gst_query_set_caps_result(query, translated.get());
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn translate_caps_event(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  CapsPtr translated = caps ? dmabuf_caps_for_gl(caps) : nullptr;
  // Null means there is nothing to translate, for example frames in ordinary memory; the event
  // then passes unchanged.
  if (!translated) return GST_PAD_PROBE_OK;
  LUMORA_INFO(kDmabufTarget, "захват: кадры через DMA-BUF",
              {"caps", take_string(gst_caps_to_string(translated.get()))});
  gst::replace_probe_event(info, gst_event_new_caps(translated.get()));
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Looks at the first structure only, which is enough for a caps event, as its caps are fixed. BGRx
// in memory:DMABuf at 1920x1080 becomes DMA_DRM with drm-format XR24 at the same size; other
// memory, or a format outside the table, gives null.
CapsPtr dmabuf_caps_for_gl(const GstCaps* caps) {
  if (gst_caps_get_size(caps) == 0) return nullptr;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const GstCapsFeatures* features = gst_caps_get_features(caps, 0);
  if (!has_dmabuf(features)) return nullptr;
  const char* format = gst_structure_get_string(s, "format");
  if (!format) return nullptr;
  for (const auto& [raw, fourcc] : kFormatPairs) {
    if (raw != format) continue;
    GstStructure* copy = gst_structure_copy(s);
    gst_structure_set(copy, "format", G_TYPE_STRING, "DMA_DRM", "drm-format", G_TYPE_STRING,
                      std::string(fourcc).c_str(), nullptr);
    CapsPtr out(gst_caps_new_empty());
    // The append takes ownership of both the structure and the features, so neither is freed here.
    gst_caps_append_structure_full(out.get(), copy, gst_caps_features_new(kDmaBuf, nullptr));
    return out;
  }
  return nullptr;
}

// Legacy entries go first because caps order expresses preference. An answer of DMA_DRM plus NV12
// in system memory becomes BGRx, BGRA, RGBx and RGBA in memory:DMABuf, followed by the unchanged
// NV12 entry.
CapsPtr dmabuf_caps_for_pipewire(const GstCaps* caps) {
  // ANY caps contain no structures; the loops below would turn them into empty caps, which accept
  // nothing.
  if (gst_caps_is_any(caps)) return CapsPtr(gst_caps_copy(caps));
  CapsPtr out(gst_caps_new_empty());
  const guint n = gst_caps_get_size(caps);
  for (guint i = 0; i < n; ++i) {
    if (!is_dma_drm(gst_caps_get_structure(caps, i), gst_caps_get_features(caps, i))) continue;
    for (const auto& [raw, fourcc] : kFormatPairs) {
      GstStructure* s =
          gst_structure_new("video/x-raw", "format", G_TYPE_STRING, std::string(raw).c_str(), nullptr);
      gst_caps_append_structure_full(out.get(), s, gst_caps_features_new(kDmaBuf, nullptr));
    }
    // The added entries carry no size or rate and do not depend on the entry that was found, so
    // further DMA_DRM entries would only repeat them.
    break;
  }
  for (guint i = 0; i < n; ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    const GstCapsFeatures* features = gst_caps_get_features(caps, i);
    if (is_dma_drm(s, features)) continue;
    gst_caps_append_structure_full(out.get(), gst_structure_copy(s),
                                   features ? gst_caps_features_copy(features) : nullptr);
  }
  return out;
}

// Asks the library loaded at run time, not the headers. 1.24.0 and 2.0 pass, 1.22.9 does not.
bool gstreamer_knows_dma_drm() {
  guint major = 0, minor = 0, micro = 0, nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  return major > 1 || (major == 1 && minor >= 24);
}

void add_empty_buffer_filter(GstPad* pad) {
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, drop_empty_buffers, nullptr, nullptr);
}

void bridge_pipewire_dmabuf(GstPad* pad) {
  // PULL makes the probe run once the peer has answered; before that the query has no result to
  // translate.
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL),
      translate_caps_answer, nullptr, nullptr);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, translate_caps_event, nullptr, nullptr);
}

}  // namespace lumora::media::capture
