#pragma once
// The signaling message envelope: a fresh id, the sender's time stamp and one of twenty bodies,
// written as {"id":…,"ts":…,"type":…,"payload":…} and read with strict checks whose texts peers
// see in "error" replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumora/core/expected.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/protocol/payloads.hpp"

namespace lumora::protocol {

// In the order of the type strings' table; the index is the kind.
using Body =
    std::variant<AnswerPayload, CapabilitiesPayload, ControlAckPayload, ControlPayload, DiscoverPayload,
                 ErrorPayload, EsStreamOpenPayload, HelloPayload, IceCandidatePayload, IceServersPayload,
                 OfferPayload, PairConfirmPayload, PairRequestPayload, PausePayload, RegisterPayload,
                 RegisteredPayload, ResumePayload, SessionStartPayload, SessionStopPayload, StatsPayload>;

inline constexpr std::string_view kMessageTypes[] = {
    "answer",     "capabilities",   "control-ack",   "control",       "discover",
    "error",      "es-stream-open", "hello",         "ice-candidate", "ice-servers",
    "offer",      "pair-confirm",   "pair-request",  "pause",         "register",
    "registered", "resume",         "session-start", "session-stop",  "stats",
};
static_assert(std::size(kMessageTypes) == std::variant_size_v<Body>);

// The type string of a body ("ice-candidate" for an IceCandidatePayload); a static text.
std::string_view message_type(const Body& body);

struct ProtocolError {
  enum class Kind { json, unknown_type, invalid_envelope };
  Kind kind;
  // `json`: the reader's or decoder's text (with " at line L column C" for syntax faults);
  // `unknown_type`: the received type string as it was; `invalid_envelope`: one of the fixed texts.
  std::string detail;

  // "invalid message: {}", "unknown message type: {}", "invalid envelope: {}".
  std::string to_string() const;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

struct Message {
  Uuid id;
  std::int64_t ts = 0;
  Body body;

  // A fresh version-4 id and the current time.
  static Message create(Body body);

  std::string_view message_type() const { return protocol::message_type(body); }
  // Compact text, members in the order id, ts, type, payload.
  std::string to_json() const;
  // Appends exactly the bytes of to_json().
  void write_to(std::string& out) const;

  static lumora::expected<Message, ProtocolError> from_json(std::string_view text);
  static lumora::expected<Message, ProtocolError> from_value(json::Value value);

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace lumora::protocol

template <>
struct fmt::formatter<lumora::protocol::ProtocolError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumora::protocol::ProtocolError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
