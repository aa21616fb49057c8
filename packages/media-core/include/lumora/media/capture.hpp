#pragma once
// Capture sources: what a `CaptureSource` or `AudioSource` is built into (the element chain that
// produces raw pictures or sound for a sender) and the audio input device list.

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/media/element.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/session_type.hpp"
#include "lumora/media/stream_config.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::media::capture {

// The chain a source is built into: the first element is the source, each element is linked to
// the next, the last one feeds the caller's pipeline. The caller adds them to its pipeline.
struct SourceBin {
  std::vector<ElementRef> elements;
  std::string description;  // for log lines
};

// The chain that produces the raw picture of `source`; `show_cursor` draws the pointer into X11
// captures. Screen and window sources are refused under Wayland (they go through the portal).
// GStreamer must be started. On error nothing is left behind.
Result<SourceBin> build_video_source(const CaptureSource& source, bool show_cursor);

// The element that produces the sound of `source`; nothing for "none". Blocks while the device
// monitor or, for a process, pw-dump answers.
Result<std::optional<SourceBin>> build_audio_source(const AudioSource& source);

// ---- DMA-BUF caps translation ------------------------------------------------------------------

// Legacy DMA-BUF description ("video/x-raw(memory:DMABuf), format=BGRx") to the DMA_DRM one
// ("format=DMA_DRM, drm-format=XR24"), for glupload; nothing when the caps are not of that kind.
CapsPtr dmabuf_caps_for_gl(const GstCaps* caps);

// DMA_DRM structures to the legacy DMA-BUF formats pipewiresrc understands; other structures are
// kept in order.
CapsPtr dmabuf_caps_for_pipewire(const GstCaps* caps);

// Drops buffers without memory, of size 0 or flagged CORRUPTED: pipewiresrc passes on what
// PipeWire marked corrupted or left empty, and such buffers are no frames to encode.
void add_empty_buffer_filter(GstPad* pad);

// Installs both translations on a pipewiresrc source pad: on the answer to its CAPS queries and
// on the CAPS events it sends.
void bridge_pipewire_dmabuf(GstPad* pad);

// Whether the running GStreamer knows the DMA_DRM description (1.24 and later); only then are
// the two translations applied to a live pipewiresrc.
bool gstreamer_knows_dma_drm();

// ---- Audio devices -----------------------------------------------------------------------------

struct AudioDevice {
  std::string id;
  std::string name;
  std::string api;
  bool is_loopback = false;

  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// JSON towards the interface (json::to_json): id, name, api, is_loopback, all always present.
constexpr auto describe(json::Tag<AudioDevice>) {
  using R = AudioDevice;
  return json::record<R>("AudioDevice", json::field("id", &R::id), json::field("name", &R::name),
                         json::field("api", &R::api), json::field("is_loopback", &R::is_loopback));
}

// The texts a device can be named by: `device.id`, `node.name`, `device.strid`, `api.alsa.path`
// (each when present as a text), then the display name. `properties` may be null.
std::vector<std::string> device_ids(std::string_view display_name, const GstStructure* properties);
std::vector<std::string> device_ids(GstDevice* device);

// One device monitor entry as listed (id, api and the loopback rule).
AudioDevice describe_device(std::string_view display_name, std::string_view device_class,
                            const GstStructure* properties);

// Sorts (loopback first, then by name as bytes; stable) and drops each device whose id equals the
// id of the device kept right before it.
std::vector<AudioDevice> sort_and_dedup(std::vector<AudioDevice> devices);

// The audio input devices ("Audio/Source"), sorted and deduplicated. The process keeps one device
// monitor, started by the first call (which starts GStreamer too and waits for the sound servers'
// first answer) and kept running, so later calls only read its current devices.
Result<std::vector<AudioDevice>> list_audio_sources();

// The source element of the first device, in monitor order, named by any of its ids.
Result<SourceBin> build_audio_device(std::string_view id);

}  // namespace lumora::media::capture
