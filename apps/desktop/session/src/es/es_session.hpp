#pragma once
// The es-stream of a session: the elementary-stream sender with its transport to one receiver.

#include <memory>
#include <optional>

#include "es/es_transport.hpp"
#include "lumora/media/portal.hpp"
#include "lumora/session/media.hpp"

namespace lumora::session {

struct EsSession {
  std::unique_ptr<EsSender> sender;
  EsTransport transport;
  // The screen-cast portal session of this stream's capture, when it needed one: it lives as long
  // as the stream, independently of a WebRTC stream's.
  std::optional<media::portal::PortalCapture> capture;
  // The sender's and the transport's events; dropped first when the stream ends.
  std::optional<Receiver<media::EsEvent>> events;
  std::optional<Receiver<EsTransportEvent>> transport_events;
};

}  // namespace lumora::session
