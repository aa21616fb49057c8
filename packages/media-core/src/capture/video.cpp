// Video capture sources: X11 screen, region and window through ximagesrc, a PipeWire stream
// (what the desktop portal hands out under Wayland) through pipewiresrc, and a test picture.

#include <algorithm>
#include <limits>

#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "lumora/media/capture.hpp"

namespace lumora::media::capture {
namespace {

// Builds the elements of one video source, with a description, from the chosen CaptureSource
// alternative. The two X11 sources refuse to run in a Wayland session and point to the portal,
// whose stream comes in through the PipeWire alternative. That one has two shapes: a chain through
// OpenGL that can take DMA-BUF frames, or a lone pipewiresrc that copies each frame. The first
// element that cannot be made or configured ends the build with its error.
constexpr const char* kVideoTarget = "lumora_media_core::capture";

// The last pixel of a span that starts at `start`: ends are inclusive, and an empty span at 0
// ends at 0 rather than wrapping around.
std::uint32_t inclusive_end(std::uint32_t start, std::uint32_t length) {
  // The sum is taken in 64 bits so that it cannot wrap. Start 100 and length 1920 give 2019; a sum
  // beyond the 32-bit range is clamped to its maximum.
  std::uint64_t sum = std::uint64_t{start} + length;
  if (sum == 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum - 1, std::numeric_limits<std::uint32_t>::max()));
}

Result<SourceBin> screen_source(const CaptureSource::Screen& screen, bool show_cursor) {
  if (is_wayland_session())
    return fail(
        "Wayland: захват экрана идёт через xdg-desktop-portal — вызовите portal::negotiate() и используйте "
        "CaptureSource::PipeWire (или LUMORA_FORCE_X11=1 для XWayland)");
  auto src = gst::make_with_properties("ximagesrc", {{"use-damage", false}, {"show-pointer", show_cursor}});
  if (!src) return fail(std::move(src.error()));
  SourceBin bin;
  if (screen.region) {
    const Region& r = *screen.region;
    // Negative coordinates become 0 first, as the cast alone would turn -1 into 4294967295.
    const auto startx = static_cast<std::uint32_t>(std::max(r.x, 0));
    const auto starty = static_cast<std::uint32_t>(std::max(r.y, 0));
    for (const gst::Property& p : {gst::Property{"startx", startx}, gst::Property{"starty", starty},
                                   gst::Property{"endx", inclusive_end(startx, r.width)},
                                   gst::Property{"endy", inclusive_end(starty, r.height)}}) {
      if (auto ok = gst::set_property(src->get(), p); !ok) return fail(std::move(ok.error()));
    }
    bin.description = fmt::format("ximagesrc region={}x{}+{}+{}", r.width, r.height, r.x, r.y);
  } else {
    // Without a region the display index has no effect on what is captured; it only triggers the
    // warning.
    if (screen.display != 0)
      LUMORA_WARN(kVideoTarget, "ximagesrc: без region захватывается весь X-экран",
                  {"display_index", screen.display});
    bin.description = "ximagesrc";
  }
  bin.elements.push_back(std::move(*src));
  return bin;
}

Result<SourceBin> window_source(const CaptureSource::Window& window, bool show_cursor) {
  if (is_wayland_session()) return fail("Wayland: захват окна — через portal::negotiate(window=true)");
  auto src = gst::make_with_properties(
      "ximagesrc",
      {{"use-damage", false}, {"show-pointer", show_cursor}, {"xid", std::uint64_t{window.handle}}});
  if (!src) return fail(std::move(src.error()));
  SourceBin bin;
  bin.description = fmt::format("ximagesrc xid=0x{:x}", window.handle);
  bin.elements.push_back(std::move(*src));
  return bin;
}

// All three elements must exist; if one is absent, capture falls back to copied frames instead of
// failing. LUMORA_PIPEWIRE_SHM forces that fallback.
bool use_gl_bridge() {
  if (env_var("LUMORA_PIPEWIRE_SHM")) return false;
  for (const char* name : {"glupload", "glcolorconvert", "gldownload"}) {
    if (!gst::factory_exists(name)) return false;
  }
  return true;
}

Result<SourceBin> pipewire_source(const CaptureSource::PipeWire& pw) {
  const bool bridge = use_gl_bridge();
  // "always-copy" is the reverse of the bridge: the GL chain needs the original buffers to keep
  // DMA-BUF, while without it frames are copied. "do-timestamp" stamps buffers on arrival.
  auto src = gst::make_with_properties(
      "pipewiresrc",
      {{"path", std::to_string(pw.node_id)}, {"do-timestamp", true}, {"always-copy", !bridge}});
  if (!src) return fail("pipewiresrc недоступен ({}): нужен gstreamer1.0-pipewire", src.error().to_string());
  // A negative descriptor means that none was supplied, and the property keeps its default.
  if (pw.fd >= 0) {
    if (auto ok = gst::set_property(src->get(), {"fd", std::int32_t{pw.fd}}); !ok)
      return fail(std::move(ok.error()));
  }
  // The pad is fetched while `src` still owns the element, which moves into the bin below. The
  // empty-buffer filter applies with and without the bridge.
  auto pad = PadRef::adopt(gst_element_get_static_pad(src->get(), "src"));
  if (pad) add_empty_buffer_filter(pad.get());

  SourceBin bin;
  std::string suffix;
  bin.elements.push_back(std::move(*src));
  if (bridge) {
    // GStreamer 1.22 does not know the DMA_DRM description yet; translating into it there would
    // only break the negotiation that works without the probes.
    if (pad && gstreamer_knows_dma_drm()) bridge_pipewire_dmabuf(pad.get());
    // The order matters: upload, convert on the GPU, fix the format, and only then download. At
    // 1920x1080 an NV12 frame is 3110400 bytes against 8294400 for a 32-bit format, so less has to
    // leave the GPU.
    for (const char* name : {"glupload", "glcolorconvert"}) {
      auto e = gst::make(name);
      if (!e) return fail(std::move(e.error()));
      bin.elements.push_back(std::move(*e));
    }
    // Pins the output of glcolorconvert to NV12 while still in GL memory; without it the
    // conversion could be negotiated away and RGB frames downloaded.
    auto caps = gst_caps_from_string("video/x-raw(memory:GLMemory), format=NV12");
    auto filter = gst::make_with_properties("capsfilter", {{"caps", gst::CapsValue(caps)}});
    if (!filter) return fail(std::move(filter.error()));
    bin.elements.push_back(std::move(*filter));
    auto download = gst::make("gldownload");
    if (!download) return fail(std::move(download.error()));
    bin.elements.push_back(std::move(*download));
    suffix = " (DMA-BUF → GL → NV12)";
  }
  bin.description = fmt::format("pipewiresrc node={}{}", pw.node_id, suffix);
  return bin;
}

Result<SourceBin> test_source() {
  auto src =
      gst::make_with_properties("videotestsrc", {{"is-live", true}, {"pattern", gst::FromText{"smpte"}}});
  if (!src) return fail(std::move(src.error()));
  SourceBin bin;
  bin.description = "videotestsrc";
  bin.elements.push_back(std::move(*src));
  return bin;
}

}  // namespace

// `show_cursor` reaches only the X11 sources; the PipeWire stream and the test picture ignore it.
// The final branch takes the remaining alternative, so a new kind of source needs a branch of its
// own before it.
Result<SourceBin> build_video_source(const CaptureSource& source, bool show_cursor) {
  return std::visit(
      [&](const auto& v) -> Result<SourceBin> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CaptureSource::Screen>) {
          return screen_source(v, show_cursor);
        } else if constexpr (std::is_same_v<T, CaptureSource::Window>) {
          return window_source(v, show_cursor);
        } else if constexpr (std::is_same_v<T, CaptureSource::PipeWire>) {
          return pipewire_source(v);
        } else {
          return test_source();
        }
      },
      source.value);
}

}  // namespace lumora::media::capture
