// The hooks the WebRTC sender installs on its pipeline: congestion control, running-time
// restamping, the send-cadence probe, RTCP synchronisation and the retransmission history.

#include <fmt/format.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "lumora/core/log.hpp"
#include "lumora/media/webrtc.hpp"

namespace lumora::media::webrtc {
namespace {

// Each public function here hooks one GStreamer element, through a signal handler or a pad probe,
// and the work happens later when GStreamer calls back. Bandwidth control runs as a chain:
// webrtcbin asks for an aux sender, make_aux_sender builds the estimator, and each change of its
// estimate sets a new encoder bitrate. State that a callback needs is heap-allocated, handed over
// with the hook and deleted by its destroy callback. The probe states carry a mutex, while the
// arithmetic sits in plain functions that need no pipeline.
constexpr const char* kTarget = "lumora_media_core::webrtc";

// Fits the one-argument destroy callback of a pad probe. Signal closures pass a second argument,
// so the g_signal_connect_data calls use small lambdas instead.
template <class T>
void delete_state(gpointer data) {
  delete static_cast<T*>(data);
}

// ---- Congestion control ------------------------------------------------------------------------

struct EstimateState {
  EncoderInfo encoder_info;
  ElementRef encoder;
};

void on_estimate(GObject* element, GParamSpec*, gpointer data) {
  const auto* state = static_cast<EstimateState*>(data);
  guint estimate = 0;
  g_object_get(element, "estimated-bitrate", &estimate, nullptr);
  // The estimate is in bits per second and covers the whole channel, so the audio allowance comes
  // off before the encoder gets its kbps figure.
  const std::uint32_t video_kbps = video_kbps_for_estimate(estimate);
  LUMORA_DEBUG(kTarget, "GCC: оценка канала", {"estimate_kbps", estimate / 1000}, {"video_kbps", video_kbps});
  encoder::set_bitrate(state->encoder.get(), state->encoder_info, video_kbps);
}

GstElement* on_request_aux_sender(GstElement*, GObject*, gpointer data) {
  return make_aux_sender(*static_cast<AuxSenderState*>(data));
}

// ---- Restamping ------------------------------------------------------------------------------

struct RestampState {
  std::mutex mutex;
  // Empty until the first TIME segment arrives; on_restamp passes buffers through untouched until
  // then.
  std::optional<GstSegment> segment;
};

// With a segment starting at 10 s, base 0 and rate 1, a PTS of 12 s becomes 2 s. An unset
// timestamp stays unset, and GStreamer also yields NONE for a time outside the segment.
void restamp(GstBuffer* buffer, const GstSegment& segment) {
  const auto running = [&](GstClockTime t) {
    return GST_CLOCK_TIME_IS_VALID(t) ? gst_segment_to_running_time(&segment, GST_FORMAT_TIME, t)
                                      : GST_CLOCK_TIME_NONE;
  };
  GST_BUFFER_PTS(buffer) = running(GST_BUFFER_PTS(buffer));
  GST_BUFFER_DTS(buffer) = running(GST_BUFFER_DTS(buffer));
}

// Segment and timestamps must change together: buffers are rewritten to running time, and
// downstream gets a default segment under which those values map to themselves. Forwarding the
// original segment would apply the conversion twice.
GstPadProbeReturn on_restamp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* state = static_cast<RestampState*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    const GstSegment* incoming = nullptr;
    gst_event_parse_segment(event, &incoming);
    if (incoming->format != GST_FORMAT_TIME) return GST_PAD_PROBE_OK;
    {
      std::lock_guard lock(state->mutex);
      // Copied by value because incoming points into the event, which is unreferenced below.
      state->segment = *incoming;
    }
    GstSegment plain;
    gst_segment_init(&plain, GST_FORMAT_TIME);
    GstEvent* replacement = gst_event_new_segment(&plain);
    // Keeping the sequence number lets downstream still tie the replacement to the event it stands
    // for.
    gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    return GST_PAD_PROBE_OK;
  }
  std::lock_guard lock(state->mutex);
  if (!state->segment) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    // A buffer may be shared with other holders, so it is made writable first. That can return a
    // different buffer and gives up the old reference, hence the result must go back into the
    // probe info.
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    restamp(buffer, *state->segment);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    const guint n = gst_buffer_list_length(list);
    // A writable list can still hold shared buffers, so each one is fetched through the writable
    // getter.
    for (guint i = 0; i < n; ++i) restamp(gst_buffer_list_get_writable(list, i), *state->segment);
  }
  return GST_PAD_PROBE_OK;
}

// ---- Send cadence ----------------------------------------------------------------------------

struct CadenceState {
  CadenceState(std::string label, const Clock& clock) : label(std::move(label)), clock(clock) {}
  std::string label;
  // Held by reference, so the clock must outlive the probe.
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
  // The first buffer has no predecessor and yields no interval. Since previous survives a window
  // change, the gap across the boundary is counted in the next window.
  if (state->previous) {
    state->intervals_ms.push_back(std::chrono::duration<double, std::milli>(now - *state->previous).count());
  }
  state->previous = now;
  if (now - state->window_start > kCadenceWindow && !state->intervals_ms.empty()) {
    // The window is emptied even when debug logging is off, which keeps the vector from growing
    // for the whole session. At one buffer every 20 ms it holds about 250 intervals.
    auto window = std::exchange(state->intervals_ms, {});
    std::sort(window.begin(), window.end());
    if (log::enabled(log::Level::debug, kTarget)) {
      const auto s = summarize_cadence(window);
      LUMORA_DEBUG(kTarget, "ритм отправки, мс", {"label", state->label}, {"n", s.n},
                   {"p50", fmt::format("{:.1f}", s.p50)}, {"p90", fmt::format("{:.1f}", s.p90)},
                   {"max", fmt::format("{:.1f}", s.max)});
    }
    state->window_start = now;
  }
  return GST_PAD_PROBE_OK;
}

// ---- Retransmission history ------------------------------------------------------------------

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
  // Zero lifts the packet-count limit, leaving the time limit to bound the history. The guint
  // braces matter because g_object_set reads variadic arguments by the property's type.
  g_object_set(element, "max-size-packets", guint{0}, "max-size-time", guint{kCinemaRtxHistoryMs}, nullptr);
  LUMORA_DEBUG(kTarget, "история RTX под запас «кино»", {"ms", kCinemaRtxHistoryMs});
}

}  // namespace

// Keeps min <= estimated <= max. A target of 8,000,000 starts at 4,800,000, unless the minimum is
// higher; a target at or below the cap makes all three equal. Dividing before multiplying keeps
// the product within 32 bits.
GccBitrates gcc_bitrates(std::uint32_t target_bps) {
  GccBitrates b;
  b.min = std::min(target_bps, kGccMinBitrateCap);
  b.max = target_bps;
  b.estimated = std::max(b.min, 3 * (target_bps / 5));
  return b;
}

std::uint32_t video_kbps_for_estimate(std::uint32_t estimate_bps) {
  const std::uint32_t estimate_kbps = estimate_bps / 1000;
  // The comparison guards the unsigned subtraction, which would wrap to a huge bitrate when the
  // estimate is below the audio allowance.
  const std::uint32_t left = estimate_kbps > kAudioAllowanceKbps ? estimate_kbps - kAudioAllowanceKbps : 0;
  return std::max(left, kLowestVideoKbps);
}

GstElement* make_aux_sender(const AuxSenderState& state) {
  GstElement* element = gst_element_factory_make("rtpgccbwe", nullptr);
  if (!element) return nullptr;
  const auto b = gcc_bitrates(state.target_bps);
  // Set before the handler is connected, so the starting estimate does not itself trigger
  // on_estimate.
  g_object_set(element, "min-bitrate", guint{b.min}, "max-bitrate", guint{b.max}, "estimated-bitrate",
               guint{b.estimated}, nullptr);
  g_signal_connect_data(
      element, "notify::estimated-bitrate", G_CALLBACK(on_estimate),
      new EstimateState{state.encoder_info, state.encoder},
      [](gpointer data, GClosure*) { delete static_cast<EstimateState*>(data); }, GConnectFlags(0));
  // Raised only once the estimator exists; if the factory fails, the function has already returned
  // null and the flag is untouched.
  state.gcc->store(true);
  LUMORA_INFO(kTarget, "контроль перегрузки: rtpgccbwe (GCC по transport-cc)");
  return element;
}

void connect_aux_sender(GstElement* webrtcbin, AuxSenderState state) {
  g_signal_connect_data(
      webrtcbin, "request-aux-sender", G_CALLBACK(on_request_aux_sender),
      new AuxSenderState(std::move(state)),
      [](gpointer data, GClosure*) { delete static_cast<AuxSenderState*>(data); }, GConnectFlags(0));
}

void to_running_time(GstElement* element) {
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element, "src"));
  if (!pad) return;
  gst_pad_add_probe(pad.get(),
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                    GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_restamp, new RestampState, delete_state<RestampState>);
}

// Expects ascending, non-empty input, because n - 1 would wrap at zero. Ranks are truncated, not
// interpolated: with 5 values p50 is index 2 and p90 is index 3 (from 3.6).
CadenceSummary summarize_cadence(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  const auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(n - 1))]; };
  return CadenceSummary{n, at(0.5), at(0.9), sorted[n - 1]};
}

void attach_cadence_probe(GstElement* element, const Clock& clock) {
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element, "src"));
  if (!pad) return;
  auto* state = new CadenceState("звук", clock);
  // Set before the probe is added, since a buffer may arrive at once and the first window has to
  // be measured from attachment.
  state->window_start = clock.now();
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_cadence, state, delete_state<CadenceState>);
}

void sync_rtcp_to_capture_time(GstElement* webrtcbin) {
  ElementRef rtpbin;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* child = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(child);
        if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtpbin") == 0) {
          // Takes its own reference, because resetting the GValue drops the one held by the
          // iterator.
          rtpbin = ElementRef::share(child);
          done = true;
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        // The bin's children changed during the walk, so iteration restarts from the beginning.
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  // A missing rtpbin and an rtpbin without this property both end in the warning below. FALSE
  // makes sender reports use capture time instead of send time.
  if (rtpbin && g_object_class_find_property(G_OBJECT_GET_CLASS(rtpbin.get()), "rtcp-sync-send-time")) {
    g_object_set(rtpbin.get(), "rtcp-sync-send-time", FALSE, nullptr);
    return;
  }
  LUMORA_WARN(kTarget,
              "rtpbin в webrtcbin не найден: SR по времени отправки, синхронизация звука невозможна");
}

// The deep signal also covers elements added inside nested bins, but only from now on, so connect
// before the retransmission sender is created.
void keep_rtx_history(GstElement* webrtcbin) {
  g_signal_connect(webrtcbin, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);
}

}  // namespace lumora::media::webrtc
