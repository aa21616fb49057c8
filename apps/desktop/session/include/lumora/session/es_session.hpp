#pragma once
// The es-stream of a session: the elementary-stream sender with its transport to one receiver,
// and what the transport task reports to the run task.

#include <memory>
#include <string>
#include <variant>

#include "lumora/protocol/message.hpp"
#include "lumora/session/media.hpp"

namespace lumora::session {

namespace es_transport_event {
struct Connected {
  std::string peer;  // the receiver's address
};
// A control frame that held a protocol message.
struct Control {
  protocol::Message message;
};
// A control frame that did not.
struct BadControl {
  std::string error;
};
struct Disconnected {
  std::string reason;
};
struct Error {
  std::string message;
};
}  // namespace es_transport_event

using EsTransportEvent =
    std::variant<es_transport_event::Connected, es_transport_event::Control, es_transport_event::BadControl,
                 es_transport_event::Disconnected, es_transport_event::Error>;

// A running es-stream; the transport to the receiver joins it with the transport task.
struct EsSession {
  std::unique_ptr<EsSender> streamer;
};

}  // namespace lumora::session
