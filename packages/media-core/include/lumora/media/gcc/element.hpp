#pragma once
// The GStreamer element "rtpgccbwe": webrtcbin's auxiliary sender that paces the outgoing RTP
// packets and turns the transport-wide feedback that the RTP session sends upstream into a
// bandwidth estimate, published as the property "estimated-bitrate" (bit/s).

#include <gst/gst.h>

namespace lumora::media::gcc {

inline constexpr const char* kElementName = "rtpgccbwe";

// Registers the element factory with `plugin`; with none, as a static element of the process.
// Safe to call more than once.
bool register_element(GstPlugin* plugin);

}  // namespace lumora::media::gcc
