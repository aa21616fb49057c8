// How the RTP leaves in time: both branches restamped to running time under a plain TIME
// segment, and the spread of the audio's send intervals logged once per window.

#include <fmt/format.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "lumora/core/log.hpp"
#include "lumora/media/element.hpp"
#include "lumora/media/webrtc.hpp"

namespace lumora::media::webrtc {
namespace {

constexpr const char* kSendTimingTarget = "lumora_media_core::webrtc";

// Holds the last TIME segment seen on the pad, which the outgoing event no longer carries. Empty
// until the first one arrives.
struct RestampState {
  std::mutex mutex;
  std::optional<GstSegment> segment;
};

// With a segment starting at 10 s, base 0 and rate 1, a timestamp of 12 s becomes 2 s. An unset
// timestamp stays unset.
void restamp(GstBuffer* buffer, const GstSegment& segment) {
  const auto running = [&](GstClockTime t) {
    return GST_CLOCK_TIME_IS_VALID(t) ? gst_segment_to_running_time(&segment, GST_FORMAT_TIME, t)
                                      : GST_CLOCK_TIME_NONE;
  };
  GST_BUFFER_PTS(buffer) = running(GST_BUFFER_PTS(buffer));
  GST_BUFFER_DTS(buffer) = running(GST_BUFFER_DTS(buffer));
}

// The segment event and the timestamps must change together. The real segment is kept here and
// downstream gets one starting at zero, under which a timestamp equals its running time;
// converting only one of the two would shift the stream.
GstPadProbeReturn on_restamp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* state = static_cast<RestampState*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    const GstSegment* incoming = nullptr;
    gst_event_parse_segment(event, &incoming);
    // Segments in other formats pass unchanged, as they cannot be mapped to running time here.
    if (incoming->format != GST_FORMAT_TIME) return GST_PAD_PROBE_OK;
    {
      std::lock_guard lock(state->mutex);
      state->segment = *incoming;
    }
    GstSegment plain;
    gst_segment_init(&plain, GST_FORMAT_TIME);
    gst::replace_probe_event(info, gst_event_new_segment(&plain));
    return GST_PAD_PROBE_OK;
  }
  std::lock_guard lock(state->mutex);
  // Before the first TIME segment there is nothing to convert with, so buffers pass as they are.
  if (!state->segment) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    // Making the buffer writable may replace it with a copy and gives up the old reference, so the
    // probe info must be pointed at the result. The same holds for the list below.
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    restamp(buffer, *state->segment);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    const guint n = gst_buffer_list_length(list);
    for (guint i = 0; i < n; ++i) restamp(gst_buffer_list_get_writable(list, i), *state->segment);
  }
  return GST_PAD_PROBE_OK;
}

// The clock is held by reference and must outlive the probe that owns this state.
struct CadenceState {
  CadenceState(std::string label, const Clock& clock) : label(std::move(label)), clock(clock) {}
  std::string label;
  const Clock& clock;
  std::mutex mutex;
  std::vector<double> intervals_ms;
  std::optional<Clock::time_point> previous;
  Clock::time_point window_start;
};

constexpr auto kCadenceWindow = std::chrono::seconds(5);

GstPadProbeReturn on_cadence(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* state = static_cast<CadenceState*>(data);
  const auto now = state->clock.now();
  std::lock_guard lock(state->mutex);
  if (state->previous) {
    state->intervals_ms.push_back(std::chrono::duration<double, std::milli>(now - *state->previous).count());
  }
  state->previous = now;
  // The window closes on the first buffer after more than 5 s. Buffers every 20 ms give about 250
  // intervals per window.
  if (now - state->window_start > kCadenceWindow && !state->intervals_ms.empty()) {
    // Emptied whether or not debug logging is on, otherwise the vector would grow for the life of
    // the stream. The previous time is kept, so the next window has no gap at its start.
    auto window = std::exchange(state->intervals_ms, {});
    std::sort(window.begin(), window.end());
    if (log::enabled(log::Level::debug, kSendTimingTarget)) {
      const auto s = summarize_cadence(window);
      LUMORA_DEBUG(kSendTimingTarget, "ритм отправки, мс", {"label", state->label}, {"n", s.n},
                   {"p50", fmt::format("{:.1f}", s.p50)}, {"p90", fmt::format("{:.1f}", s.p90)},
                   {"max", fmt::format("{:.1f}", s.max)});
    }
    state->window_start = now;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void to_running_time(GstElement* element) {
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element, "src"));
  if (!pad) return;
  // The probe owns its state, and each pad gets its own, so audio and video segments stay apart.
  gst_pad_add_probe(pad.get(),
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                    GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_restamp, new RestampState, destroy<RestampState>);
}

// Needs sorted, non-empty input, which on_cadence ensures; for an empty one n - 1 would wrap.
// Positions round down: of 10 values p50 is the one at index 4, p90 at index 8 and the maximum at
// index 9.
CadenceSummary summarize_cadence(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  const auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(n - 1))]; };
  return CadenceSummary{n, at(0.5), at(0.9), sorted[n - 1]};
}

void attach_cadence_probe(GstElement* element, const Clock& clock) {
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element, "src"));
  if (!pad) return;
  auto* state = new CadenceState("звук", clock);
  // Set before the probe is installed, so the first buffer is compared with a real start time.
  state->window_start = clock.now();
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_cadence, state, destroy<CadenceState>);
}

}  // namespace lumora::media::webrtc
