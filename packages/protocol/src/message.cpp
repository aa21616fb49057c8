/*
 * Builds protocol messages and converts them to and from a JSON envelope with id, ts, type and
 * payload. Outgoing text is assembled by write_to, which encodes the active alternative of the
 * body. Incoming text goes through from_json to from_value, which matches the type name to an
 * index in kMessageTypes and lets decode_body decode the payload as the Body alternative at that
 * index.
 */
#include "lumora/protocol/message.hpp"

#include <chrono>

namespace lumora::protocol {
namespace {

ProtocolError json_error(std::string text) { return {ProtocolError::Kind::json, std::move(text)}; }
ProtocolError envelope_error(std::string_view text) {
  return {ProtocolError::Kind::invalid_envelope, std::string(text)};
}

template <std::size_t I = 0>
bool decode_body(std::size_t kind, const json::Value& payload, Body& out, json::Error& error) {
  if constexpr (I < std::variant_size_v<Body>) {
    if (kind != I) return decode_body<I + 1>(kind, payload, out, error);
    auto decoded = json::decode<std::variant_alternative_t<I, Body>>(payload, json::kWire);
    if (!decoded) {
      error = std::move(decoded.error());
      return false;
    }
    out.template emplace<I>(std::move(*decoded));
    return true;
  } else {
    return false;
  }
}

}  // namespace

// kMessageTypes must list its names in the order of Body's alternatives, because one index serves
// both here and in from_value.
std::string_view message_type(const Body& body) { return kMessageTypes[body.index()]; }

std::string ProtocolError::to_string() const {
  switch (kind) {
    case Kind::json:
      return "invalid message: " + detail;
    case Kind::unknown_type:
      return "unknown message type: " + detail;
    case Kind::invalid_envelope:
      return "invalid envelope: " + detail;
  }
  return detail;
}

Message Message::create(Body body) {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0, since from_value refuses a negative ts.
  std::int64_t ms = since_epoch.count() < 0 ? 0 : duration_cast<milliseconds>(since_epoch).count();
  return Message{Uuid::new_v4(), ms, std::move(body)};
}

// Appends to out without clearing it, so the caller can put text in front or reuse a buffer.
void Message::write_to(std::string& out) const {
  out += "{\"id\":\"";
  out += id.to_string();
  out += "\",\"ts\":";
  out += std::to_string(ts);
  out += ",\"type\":\"";
  out += message_type();
  out += "\",\"payload\":";
  std::visit([&](const auto& payload) { json::encode(out, payload); }, body);
  out += '}';
}

std::string Message::to_json() const {
  std::string out;
  out.reserve(128);
  write_to(out);
  return out;
}

lumora::expected<Message, ProtocolError> Message::from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return lumora::unexpected(json_error(value.error().to_string()));
  return from_value(std::move(*value));
}

// The order of the checks decides which error is reported: the type comes first, then the
// envelope's members, then the payload.
lumora::expected<Message, ProtocolError> Message::from_value(json::Value value) {
  const json::Object* obj = value.as_object();
  if (!obj) return lumora::unexpected(envelope_error("message must be an object"));
  const json::Value* type = obj->find("type");
  const std::string* type_text = type ? type->as_string() : nullptr;
  if (!type_text) return lumora::unexpected(envelope_error("missing string field `type`"));
  std::size_t kind = 0;
  while (kind < std::size(kMessageTypes) && kMessageTypes[kind] != *type_text) ++kind;
  if (kind == std::size(kMessageTypes))
    return lumora::unexpected(ProtocolError{ProtocolError::Kind::unknown_type, *type_text});

  // The envelope's own members, visited in the tree's (byte) order: "id" before "payload", "ts"
  // and "type", so a bad id is reported first.
  json::Reader reader(json::kWire);
  std::optional<Uuid> id;
  std::optional<std::int64_t> ts;
  // Points into value, which this function owns until it returns, so the payload is decoded
  // without a copy.
  const json::Value* payload = nullptr;
  for (const json::Member& m : *obj) {
    if (m.key == "id") {
      Uuid u;
      if (!json::Codec<Uuid>::read(m.value, u, reader))
        return lumora::unexpected(json_error(reader.take_error().to_string()));
      id = u;
    } else if (m.key == "ts") {
      std::int64_t t = 0;
      if (!json::Codec<std::int64_t>::read(m.value, t, reader))
        return lumora::unexpected(json_error(reader.take_error().to_string()));
      ts = t;
    } else if (m.key == "payload") {
      payload = &m.value;
    }
  }
  if (!id) return lumora::unexpected(json_error(json::missing_field("id")));
  if (!ts) return lumora::unexpected(json_error(json::missing_field("ts")));
  if (!payload) return lumora::unexpected(json_error(json::missing_field("payload")));
  Message msg{*id, *ts, {}};
  json::Error error;
  if (!decode_body(kind, *payload, msg.body, error)) return lumora::unexpected(json_error(error.to_string()));
  // Checked last, so a message with both a bad payload and a negative ts reports the payload.
  if (*ts < 0) return lumora::unexpected(envelope_error("ts must be non-negative"));
  return msg;
}

lumora::expected<ControlPayload, std::string> control_from_args(const json::Value& args,
                                                                std::string_view command) {
  // Arguments that are not an object are treated as an object with no members, leaving
  // decode_argument to report what is missing.
  static const json::Object empty;
  const json::Object* obj = args.as_object();
  return json::decode_argument<ControlPayload>(obj ? *obj : empty, "control", command, json::kInterface);
}

}  // namespace lumora::protocol
