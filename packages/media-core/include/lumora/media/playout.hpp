#pragma once
// The playout-delay RTP header extension (WebRTC's "playout-delay": minimum and maximum delay,
// 12 bits each in units of 10 ms), as a GStreamer header-extension element. The "cinema" mode
// attaches it to the H.264 payloader so that the receiver buffers for smooth playback.

#include <gst/rtp/gstrtphdrext.h>

#include <cstdint>

#include "lumora/core/error.hpp"
#include "lumora/media/gst.hpp"

namespace lumora::media::playout {

inline constexpr const char* kFactoryName = "rtphdrextplayoutdelay";
inline constexpr const char* kUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The largest delay the wire form carries: 4095 units of 10 ms.
inline constexpr std::uint32_t kMaxDelayMs = 40950;

// The element class `LumoraRtpHdrExtPlayoutDelay`, created on first call.
GType playout_delay_ext_get_type();

// Registers the class as element factory "rtphdrextplayoutdelay" (rank marginal), for no plug-in.
Result<> register_element();

// A new extension element with `min-delay-ms` and `max-delay-ms` set, in that order.
Result<Ref<GstRTPHeaderExtension>> make_extension(std::uint32_t min_delay_ms, std::uint32_t max_delay_ms);

}  // namespace lumora::media::playout
