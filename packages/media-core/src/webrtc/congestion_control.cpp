// Congestion control for the WebRTC sender: "rtpgccbwe" as webrtcbin's auxiliary sender, whose
// bandwidth estimate drives the H.264 encoder's bitrate.

#include <gst/gst.h>

#include <algorithm>

#include "lumora/core/log.hpp"
#include "lumora/media/webrtc.hpp"

namespace lumora::media::webrtc {
namespace {

constexpr const char* kCongestionControlTarget = "lumora_media_core::webrtc";

struct EstimateState {
  EncoderInfo encoder_info;
  ElementRef encoder;
};

void on_estimate(GObject* element, GParamSpec*, gpointer data) {
  const auto* state = static_cast<EstimateState*>(data);
  guint estimate = 0;
  g_object_get(element, "estimated-bitrate", &estimate, nullptr);
  const std::uint32_t video_kbps = video_kbps_for_estimate(estimate);
  LUMORA_DEBUG(kCongestionControlTarget, "GCC: оценка канала", {"estimate_kbps", estimate / 1000},
               {"video_kbps", video_kbps});
  encoder::set_bitrate(state->encoder.get(), state->encoder_info, video_kbps);
}

GstElement* on_request_aux_sender(GstElement*, GObject*, gpointer data) {
  return make_aux_sender(*static_cast<AuxSenderState*>(data));
}

}  // namespace

GccBitrates gcc_bitrates(std::uint32_t target_bps) {
  GccBitrates b;
  b.min = std::min(target_bps, kGccMinBitrateCap);
  b.max = target_bps;
  b.estimated = std::max(b.min, 3 * (target_bps / 5));
  return b;
}

std::uint32_t video_kbps_for_estimate(std::uint32_t estimate_bps) {
  const std::uint32_t estimate_kbps = estimate_bps / 1000;
  const std::uint32_t left = estimate_kbps > kAudioAllowanceKbps ? estimate_kbps - kAudioAllowanceKbps : 0;
  return std::max(left, kLowestVideoKbps);
}

GstElement* make_aux_sender(const AuxSenderState& state) {
  GstElement* element = gst_element_factory_make("rtpgccbwe", nullptr);
  if (!element) return nullptr;
  const auto b = gcc_bitrates(state.target_bps);
  g_object_set(element, "min-bitrate", guint{b.min}, "max-bitrate", guint{b.max}, "estimated-bitrate",
               guint{b.estimated}, nullptr);
  g_signal_connect_data(element, "notify::estimated-bitrate", G_CALLBACK(on_estimate),
                        new EstimateState{state.encoder_info, state.encoder},
                        destroy_closure_data<EstimateState>, GConnectFlags(0));
  state.gcc->store(true);
  LUMORA_INFO(kCongestionControlTarget, "контроль перегрузки: rtpgccbwe (GCC по transport-cc)");
  return element;
}

void connect_aux_sender(GstElement* webrtcbin, AuxSenderState state) {
  g_signal_connect_data(webrtcbin, "request-aux-sender", G_CALLBACK(on_request_aux_sender),
                        new AuxSenderState(std::move(state)), destroy_closure_data<AuxSenderState>,
                        GConnectFlags(0));
}

}  // namespace lumora::media::webrtc
