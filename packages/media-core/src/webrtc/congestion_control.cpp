// Congestion control for the WebRTC sender: "rtpgccbwe" as webrtcbin's auxiliary sender, whose
// bandwidth estimate drives the H.264 encoder's bitrate.

#include <gst/gst.h>

#include <algorithm>

#include "lumora/core/log.hpp"
#include "lumora/media/gcc/rates.hpp"
#include "lumora/media/webrtc.hpp"

namespace lumora::media::webrtc {
namespace {

constexpr const char* kCongestionControlTarget = "lumora_media_core::webrtc";

// Owned by the signal connection and freed with it; its reference keeps the encoder alive while
// estimates can still arrive.
struct EstimateState {
  EncoderInfo encoder_info;
  ElementRef encoder;
};

// Runs on each change notice from rtpgccbwe and reads the current value, since the notice itself
// carries none. The estimate covers the whole channel, so the audio share is taken off before the
// encoder is told.
void on_estimate(GObject* element, GParamSpec*, gpointer data) {
  const auto* state = static_cast<EstimateState*>(data);
  guint estimate = 0;
  g_object_get(element, "estimated-bitrate", &estimate, nullptr);
  const std::uint32_t video_kbps = video_kbps_for_estimate(estimate);
  LUMORA_DEBUG(kCongestionControlTarget, "GCC: оценка канала",
               {"estimate_kbps", static_cast<guint>(gcc::DataRate::bps(estimate).kbps())},
               {"video_kbps", video_kbps});
  encoder::set_bitrate(state->encoder.get(), state->encoder_info, video_kbps);
}

GstElement* on_request_aux_sender(GstElement*, GObject*, gpointer data) {
  return make_aux_sender(*static_cast<AuxSenderState*>(data));
}

}  // namespace

// Every rate here lies between zero and the 32-bit target, so the property value is exact.
GccBitrates gcc_bitrates(gcc::DataRate target) {
  const auto min = std::min(target, gcc::kMinBitrateCap);
  // Starts at three fifths of the target, never under the minimum: 5,000,000 bit/s starts at
  // 3,000,000. A target below the cap makes all three rates equal. Dividing first keeps the
  // product within the target.
  const auto estimated = std::max(min, gcc::DataRate::bps(3 * (target.bps() / 5)));
  return GccBitrates{min, target, estimated};
}

std::uint32_t video_kbps_for_estimate(std::uint32_t estimate_bps) {
  // Whole kbit/s first, as the encoder takes them.
  const auto estimate = gcc::DataRate::kbps(gcc::DataRate::bps(estimate_bps).kbps());
  // The comparison comes first so that an estimate smaller than the audio allowance yields zero,
  // not a negative difference; the lowest video rate then applies.
  const auto left = estimate > gcc::kAudioAllowance ? estimate - gcc::kAudioAllowance : gcc::DataRate::zero();
  return static_cast<std::uint32_t>(std::max(left, gcc::kLowestVideo).kbps());
}

GstElement* make_aux_sender(const AuxSenderState& state) {
  GstElement* element = gst_element_factory_make("rtpgccbwe", nullptr);
  if (!element) return nullptr;
  const auto b = gcc_bitrates(state.target);
  // Set before the notify handler is connected, so the initial estimate does not itself change the
  // encoder's bitrate.
  g_object_set(element, "min-bitrate", static_cast<guint>(b.min.bps()), "max-bitrate",
               static_cast<guint>(b.max.bps()), "estimated-bitrate", static_cast<guint>(b.estimated.bps()),
               nullptr);
  g_signal_connect_data(element, "notify::estimated-bitrate", G_CALLBACK(on_estimate),
                        new EstimateState{state.encoder_info, state.encoder},
                        destroy_closure_data<EstimateState>, GConnectFlags(0));
  // Raised only once the element exists, so the flag tells that GCC is really in use, not merely
  // available.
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
