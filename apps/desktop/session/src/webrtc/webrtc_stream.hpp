#pragma once
// The WebRTC stream of a session: the sender with its events, the capture it owns and the bitrate
// controller that follows the receiver's losses.

#include <memory>
#include <optional>

#include "lumora/media/bitrate_controller.hpp"
#include "lumora/media/portal.hpp"
#include "lumora/media/webrtc.hpp"
#include "lumora/session/media.hpp"

namespace lumora::session {

struct WebrtcStream {
  std::unique_ptr<WebrtcSender> sender;
  // Dropped before the capture when the stream ends.
  std::optional<Receiver<media::webrtc::StreamEvent>> events;
  // The screen-cast portal session of this stream's capture, when it needed one: it lives as long
  // as the stream, independently of an es-stream's.
  std::optional<media::portal::PortalCapture> capture;
  // Made at the first loss report, from the configured rate: each stream starts afresh.
  std::optional<media::BitrateController> bitrate;
};

}  // namespace lumora::session
