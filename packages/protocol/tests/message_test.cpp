/*
 * Pins the wire format of protocol messages: the envelope with id, ts, type and payload, the
 * payload records inside it, and the control argument taken from an interface command. Tables feed
 * JSON text to Message::from_json and compare either the message written back or the exact error.
 * Other tests build messages with Message::create, write them and read them again. Because errors
 * are compared word for word, these tables also fix the order in which the checks run and which
 * fault is reported when there are several.
 */
#include "lumora/protocol/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumora/core/clock.hpp"

namespace lumora::protocol {
namespace {

// Lower case with hyphens, the form in which ids are written back. Expected outputs can therefore
// reuse it even when the input spells the same id differently.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Members stand in the order in which to_json writes them, so the result serves both as input and
// as the expected output. ts is fixed at 5.
std::string msg(std::string_view type, std::string_view payload) {
  return fmt::format(R"({{"id":"{}","ts":5,"type":"{}","payload":{}}})", kId, type, payload);
}

// The text includes the prefix for the kind of error, such as invalid message or invalid envelope,
// unlike the detail field that the payload table compares.
std::string read_error(std::string_view text) {
  auto m = Message::from_json(text);
  if (m) return "ok";
  return m.error().to_string();
}

// The rows follow the order of the checks: JSON syntax, the outer object, a string type, a known
// type, then id, ts and payload, and last the sign of ts. A row with two faults shows which one
// wins: with ts -1 and a null payload the payload error is reported, and the sign is complained
// about once the payload reads well. Unknown members are ignored in the envelope but refused in a
// payload, as extra and reasons show.
TEST(Envelope, ChecksRunInOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid message: EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid envelope: message must be an object"},
      {"null", "invalid envelope: message must be an object"},
      {"\"x\"", "invalid envelope: message must be an object"},
      {"{}", "invalid envelope: missing string field `type`"},
      {R"({"type":7})", "invalid envelope: missing string field `type`"},
      {R"({"type":{}})", "invalid envelope: missing string field `type`"},
      {R"({"type":"Offer"})", "unknown message type: Offer"},
      {R"({"type":""})", "unknown message type: "},
      {R"({"type":"pause"})", "invalid message: missing field `id`"},
      {R"({"type":"pause","id":"x","ts":-1.5})", "invalid message: UUID parsing failed: "},
      {R"({"type":"pause","id":5})",
       "invalid message: invalid type: integer `5`, expected a formatted UUID string"},
      {fmt::format(R"({{"type":"pause","id":"{}"}})", kId), "invalid message: missing field `ts`"},
      {fmt::format(R"({{"type":"pause","id":"{}","ts":1.0}})", kId),
       "invalid message: invalid type: floating point `1.0`, expected i64"},
      {fmt::format(R"({{"type":"pause","id":"{}","ts":"1"}})", kId),
       "invalid message: invalid type: string \"1\", expected i64"},
      {fmt::format(R"({{"type":"pause","id":"{}","ts":9223372036854775808}})", kId),
       "invalid message: invalid value: integer `9223372036854775808`, expected i64"},
      {fmt::format(R"({{"type":"pause","id":"{}","ts":1}})", kId),
       "invalid message: missing field `payload`"},
      {fmt::format(R"({{"type":"offer","id":"{}","ts":-1}})", kId),
       "invalid message: missing field `payload`"},
      {fmt::format(R"({{"type":"pause","id":"{}","ts":-1,"payload":null}})", kId),
       "invalid message: invalid type: null, expected struct PausePayload"},
      {fmt::format(R"({{"type":"pause","id":"{}","ts":-1,"payload":{{}}}})", kId),
       "invalid envelope: ts must be non-negative"},
      {fmt::format(R"({{"type":"pause","id":"{}","ts":0,"payload":[],"extra":[[[{{"deep":1}}]]]}})", kId),
       "ok"},
      {fmt::format(R"({{"type":"pause","id":"{}","ts":0,"payload":{{"reasons":"x"}}}})", kId),
       "invalid message: unknown field `reasons`, expected `reason`"},
      {msg("pause", "{}") + " {}", "invalid message: trailing characters at line 1 column 82"},
  };
  for (const auto& c : cases) {
    auto got = read_error(c.text);
    // The rest of this text comes from the UUID parser, so just the prefix is compared.
    if (c.error.ends_with("UUID parsing failed: ")) {
      EXPECT_TRUE(got.starts_with(c.error)) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

TEST(Envelope, NestingLimitCountsTheMessageAsTheFirstLevel) {
  // depth includes the message object, so depth - 1 arrays are put into the member x. With 127
  // that is 126 arrays and the text is accepted; with 128 the innermost array goes over the limit.
  // The envelope ignores x, but the parser has already walked through it by then.
  auto nested = [](int depth) {
    std::string inner(static_cast<std::size_t>(depth - 1), '[');
    inner += std::string(static_cast<std::size_t>(depth - 1), ']');
    return fmt::format(R"({{"type":"pause","id":"{}","ts":0,"payload":{{}},"x":{}}})", kId, inner);
  };
  EXPECT_EQ(read_error(nested(127)), "ok");
  EXPECT_TRUE(read_error(nested(128)).starts_with("invalid message: recursion limit exceeded at line 1"));
}

// Upper case, no hyphens, braces and the urn prefix name the same id and are all written back in
// the plain form. ts appears twice with other members in between, and the later value 9 replaces
// 1.
TEST(Envelope, DuplicatesLastWinsAndIdFormsAreNormalised) {
  for (const char* id :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto m =
        Message::from_json(fmt::format(R"({{"ts":1,"id":"{}","ts":9,"type":"pause","payload":{{}}}})", id));
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->ts, 9);
    EXPECT_EQ(m->to_json(), fmt::format(R"({{"id":"{}","ts":9,"type":"pause","payload":{{}}}})", kId));
  }
}

// One body of every kind, with every field set where the record has one.
std::vector<Body> every_body() {
  // One value is reused for the ids below; the parse result is dereferenced directly because kId
  // is well formed.
  auto uuid = *Uuid::parse(kId);
  // The codec list holds h264 twice, so the round trip also shows that repeated entries are kept.
  Capabilities caps{{Transport::webrtc, Transport::es_stream},
                    {VideoCodec::h264, VideoCodec::h264},
                    std::vector<AudioCodec>{AudioCodec::opus},
                    {ControlCap::volume, ControlCap::text},
                    1920u,
                    1080u,
                    60u};
  json::Object args;
  args.set("level", json::Value(30));
  // The nested array mixes a double, a non-ASCII string and null, so the free-form args have to
  // bring different kinds through unchanged.
  args.set("nested", json::Value(json::Array{json::Value(1.5), json::Value("ж"), json::Value(nullptr)}));
  // The entries stand in the order of the alternatives in Body, which is also the order of
  // kMessageTypes; the round trip test checks the index of each one. A new kind has to be inserted
  // at its own place, not appended. Some values sit on a limit: 65535 for a port and
  // 18446744073709551615 for an unsigned 64-bit field. The first kind carries line breaks, which
  // have to be escaped in JSON.
  return {
      AnswerPayload{"v=0\r\n"},
      CapabilitiesPayload{caps},
      ControlAckPayload{uuid, ControlStatus::unsupported, "nope"},
      ControlPayload{ControlCmd::volume_set, uuid, json::Value(args)},
      DiscoverPayload{"123456", std::vector<PeerInfo>{{uuid, Role::tv, "TV", Platform::androidtv},
                                                      {uuid, Role::pc, "PC", std::nullopt}}},
      ErrorPayload{"room-full", "Комната заполнена", uuid},
      EsStreamOpenPayload{
          "10.0.0.2", 8444, true, {VideoCodec::h264, 1920, 1080, 30}, {AudioCodec::opus, 48000, 2}, true},
      HelloPayload{Platform::webos, "6.0", "1.2.3", "Kitchen", caps},
      IceCandidatePayload{"candidate:1 1 UDP 1 10.0.0.1 5000 typ host", "0", 18446744073709551615ull, "abcd"},
      IceServersPayload{std::vector<IceServer>{{{"stun:a:3478"}, std::nullopt, std::nullopt},
                                               {{"turn:b:3478?transport=udp"}, "1700:u", "c2VjcmV0"}},
                        1700000000000ull, IceTransportPolicy::relay,
                        SfuInfo{"wss://sfu", "lm-123456", "tok", 5u}, EsRelayInfo{"relay.local", 65535}},
      OfferPayload{std::string(4096, 'a')},
      PairConfirmPayload{true, "token", 1700000000000ull, std::nullopt},
      PairRequestPayload{"123456", PairMethod::manual},
      PausePayload{},
      RegisterPayload{Role::pc, uuid, "Lumora PC", "123456", "tok", Platform::tizen},
      RegisteredPayload{uuid, "123456", "123456", 7u},
      ResumePayload{"user"},
      SessionStartPayload{uuid, Transport::webrtc, "go"},
      SessionStopPayload{"pc-stopped"},
      StatsPayload{12.5, 3000.0, 2.0, 30.0, "h264dec", 80.25, CandidateType::relay},
  };
}

// The size check fails when a kind is added to Body without a sample here. The index check ties
// each sample to its type name, so a swapped pair in the list or in kMessageTypes is caught before
// the texts are compared.
TEST(Envelope, EveryKindRoundTrips) {
  auto bodies = every_body();
  ASSERT_EQ(bodies.size(), std::variant_size_v<Body>);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_EQ(bodies[i].index(), i);
    auto m = Message::create(bodies[i]);
    EXPECT_EQ(m.message_type(), kMessageTypes[i]);
    auto text = m.to_json();
    // Fixes the order of the envelope members and that payload comes last; the payload itself is
    // checked by reading the message back.
    EXPECT_TRUE(text.starts_with(fmt::format(
        "{{\"id\":\"{}\",\"ts\":{},\"type\":\"{}\",\"payload\":", m.id.to_string(), m.ts, kMessageTypes[i])))
        << text;
    // write_to has to append and leave what the buffer already holds, so the buffer starts out
    // non-empty.
    std::string appended = "prefix";
    m.write_to(appended);
    EXPECT_EQ(appended, "prefix" + text);
    auto back = Message::from_json(text);
    ASSERT_TRUE(back) << kMessageTypes[i] << ": " << back.error().to_string() << "\n" << text;
    EXPECT_EQ(*back, m) << text;
  }
}

// The clock is read before and after, because the exact time of creation is not known; ts has to
// lie between the two readings, both in milliseconds.
TEST(Envelope, CreateStampsAFreshIdAndTheClock) {
  auto before = static_cast<std::int64_t>(unix_millis());
  auto a = Message::create(PausePayload{});
  auto b = Message::create(PausePayload{});
  EXPECT_NE(a.id, b.id);
  // Index 14 is the first digit of the third group, after 8 digits, a hyphen, 4 digits and a
  // hyphen. It holds the UUID version, and 4 means a random id.
  EXPECT_EQ(a.id.to_string()[14], '4');
  EXPECT_GE(a.ts, before);
  EXPECT_LE(a.ts, static_cast<std::int64_t>(unix_millis()));
  EXPECT_EQ(a.to_json(),
            fmt::format(R"({{"id":"{}","ts":{},"type":"pause","payload":{{}}}})", a.id.to_string(), a.ts));
}

// A payload may be an object or an array with the fields in declared order. Optional fields may be
// absent or null and are left out when written back, so three elements are enough for register.
// Whole numbers are accepted for f64 and come back as 1.0, but 8443.0 is refused for u16. A number
// that fits the integer kind but not the field is an invalid value, as 65536 is for u16;
// 18446744073709551616 has already become a double and is an invalid type.
TEST(Payloads, ReadingRules) {
  struct Case {
    const char* type;
    const char* payload;
    // For a too short array the length in the error is the place of the first required field that
    // has no element, not the size of the array. hello with three elements reports 4: the optional
    // fourth field is skipped and the fifth, capabilities, is missing. Capabilities given as two
    // lists reports 3 in the same way.
    const char* outcome;  // "ok:<payload as written back>" or the error text after "invalid message: "
  };
  const Case cases[] = {
      {"discover", "{}", "ok:{}"},
      {"discover", "[]", "ok:{}"},
      {"ice-servers", "[]", "ok:{}"},
      {"ice-servers", R"({"servers":[]})", R"(ok:{"servers":[]})"},
      {"discover", "null", "invalid type: null, expected struct DiscoverPayload"},
      {"registered", R"({"peerId":"67e55044-10b1-426f-9247-bb680e5fe0c8","room":"1","pairCode":null})",
       R"(ok:{"peerId":"67e55044-10b1-426f-9247-bb680e5fe0c8","room":"1"})"},
      {"registered", R"({"peerId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", "missing field `room`"},
      {"register", "{}", "missing field `role`"},
      {"register", R"({"device_id":"x"})",
       "unknown field `device_id`, expected one of `role`, `deviceId`, `deviceName`, `room`, `sessionToken`, "
       "`platform`"},
      {"register", R"({"deviceId":"nope","deviceName":"x"})", "UUID parsing failed: "},
      {"register", R"(["pc","67e55044-10b1-426f-9247-bb680e5fe0c8","PC"])",
       R"(ok:{"role":"pc","deviceId":"67e55044-10b1-426f-9247-bb680e5fe0c8","deviceName":"PC"})"},
      {"register", R"(["pc","67e55044-10b1-426f-9247-bb680e5fe0c8"])",
       "invalid length 2, expected struct RegisterPayload with 6 elements"},
      {"register", R"({"role":"PC"})", "unknown variant `PC`, expected `pc` or `tv`"},
      {"register", R"({"role":0})", "invalid type: integer `0`, expected string or map"},
      {"register", R"({"role":{"tv":1}})", "invalid type: integer `1`, expected unit"},
      {"register", R"({"role":{}})", "invalid value: map, expected map with a single key"},
      {"pair-request", R"({"x":1})", "unknown field `x`, expected `code` or `method`"},
      {"pair-request", R"({"code":"1","method":"qr"})", R"(ok:{"code":"1","method":"qr"})"},
      {"answer", R"(["v=0"])", R"(ok:{"sdp":"v=0"})"},
      {"answer", "[]", "invalid length 0, expected struct AnswerPayload with 1 element"},
      {"answer", R"(["a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"offer", R"({"x":1})", "unknown field `x`, expected `sdp`"},
      {"ice-servers", R"({"servers":[{"urls":"stun:x"}]})",
       "invalid type: string \"stun:x\", expected a sequence"},
      {"ice-servers", R"({"servers":[{"urls":[]}]})", R"(ok:{"servers":[{"urls":[]}]})"},
      {"ice-servers", R"({"esRelay":{"host":"h","port":65535}})",
       R"(ok:{"esRelay":{"host":"h","port":65535}})"},
      {"ice-servers", R"({"esRelay":{"host":"h","port":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {"ice-servers", R"({"esRelay":{"host":"h","port":-1}})", "invalid value: integer `-1`, expected u16"},
      {"ice-servers", R"({"esRelay":{"host":"h","port":8443.0}})",
       "invalid type: floating point `8443.0`, expected u16"},
      {"ice-servers", R"({"expiresAt":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"ice-servers", R"({"expiresAt":0.0})", "invalid type: floating point `0.0`, expected u64"},
      {"pair-confirm", R"({"ok":1})", "invalid type: integer `1`, expected a boolean"},
      {"pair-confirm", R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"discover",
       R"({"peers":[{"peerId":"67e55044-10b1-426f-9247-bb680e5fe0c8","role":"tv","deviceName":"x","z":1}]})",
       "unknown field `z`, expected one of `peerId`, `role`, `deviceName`, `platform`"},
      {"hello", R"(["webos","6","1","n"])", "invalid length 4, expected struct HelloPayload with 5 elements"},
      {"hello", R"(["webos","6","1"])", "invalid length 4, expected struct HelloPayload with 5 elements"},
      {"hello",
       R"({"platform":"webos","osVersion":"6","appVersion":"1","capabilities":[["webrtc"],["h264"]]})",
       "invalid length 3, expected struct Capabilities with 7 elements"},
      {"hello",
       R"({"platform":"webos","osVersion":"6","appVersion":"1","capabilities":{"transports":[],"codecs":["h265"],"control":[]}})",
       "unknown variant `h265`, expected one of `h264`, `hevc`, `av1`, `vp9`"},
      {"hello",
       R"({"platform":"webos","osVersion":"6","appVersion":"1","capabilities":{"transports":[],"codecs":[],"control":[]}})",
       R"(ok:{"platform":"webos","osVersion":"6","appVersion":"1","capabilities":{"transports":[],"codecs":[],"control":[]}})"},
      {"es-stream-open",
       R"({"host":"h","port":1,"tls":true,"video":{"codec":"h264","w":1,"h":1,"fps":70000},"audio":["opus",48000,2]})",
       "invalid value: integer `70000`, expected u16"},
      {"es-stream-open",
       R"({"host":"h","port":1,"tls":true,"video":{"codec":"h264","W":1,"h":1,"fps":30},"audio":["opus",48000,2]})",
       "unknown field `W`, expected one of `codec`, `w`, `h`, `fps`"},
      {"stats", R"({"rttMs":1,"bitrateKbps":2,"lossPct":0,"fps":30,"decoder":"d"})",
       R"(ok:{"rttMs":1.0,"bitrateKbps":2.0,"lossPct":0.0,"fps":30.0,"decoder":"d"})"},
      {"stats", R"({"rttMs":null,"bitrateKbps":2,"lossPct":0,"fps":30,"decoder":"d"})",
       "invalid type: null, expected f64"},
      {"control", R"({"zz":1})", "unknown field `zz`, expected one of `cmd`, `requestId`, `args`"},
      {"control", R"({"args":1})", "missing field `cmd`"},
      {"control", R"({"cmd":"bogus","requestId":"x"})",
       "unknown variant `bogus`, expected one of `volume-set`, `volume-up`, `volume-down`, `mute`, `unmute`, "
       "`standby`, `input`, `launch`, `key`, `pointer`, `text`, `idr`"},
      {"control", R"({"cmd":"idr","requestId":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","args":null})",
       R"(ok:{"cmd":"idr","requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"control",
       R"({"cmd":"key","requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","args":{"z":[1,-2,0.5,true],"a":"x"}})",
       R"(ok:{"cmd":"key","requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","args":{"a":"x","z":[1,-2,0.5,true]}})"},
      {"session-stop", R"({"reason":null})", "ok:{}"},
      {"session-start", "[]", "ok:{}"},
  };
  for (const auto& c : cases) {
    auto m = Message::from_json(msg(c.type, c.payload));
    std::string expected = c.outcome;
    // The three bytes ok: are cut off and the rest is placed in the same envelope. The expected
    // payload can differ from the input, as when members are reordered or a null is dropped.
    if (expected.starts_with("ok:")) {
      ASSERT_TRUE(m) << c.type << " " << c.payload << ": " << m.error().to_string();
      EXPECT_EQ(m->to_json(), msg(c.type, expected.substr(3))) << c.payload;
    } else {
      ASSERT_FALSE(m) << c.type << " " << c.payload;
      // Payload faults are reported as the json kind, and detail holds the text without the
      // prefix. It names no line or column, unlike the syntax errors in the envelope table.
      EXPECT_EQ(m.error().kind, ProtocolError::Kind::json);
      if (expected.ends_with("UUID parsing failed: ")) {
        EXPECT_TRUE(m.error().detail.starts_with(expected)) << m.error().detail;
      } else {
        EXPECT_EQ(m.error().detail, expected) << c.type << " " << c.payload;
      }
    }
  }
}

// Writing does not fail on an infinite double but puts null in its place, and a required f64 does
// not accept null. Such a message can be sent but is refused by the reader, so finite numbers have
// to be ensured before create.
TEST(Payloads, NonFiniteDoubleIsWrittenAsNullAndRefusedOnReading) {
  auto m =
      Message::create(StatsPayload{std::numeric_limits<double>::infinity(), 1, 0, 30, "d", std::nan(""), {}});
  auto text = m.to_json();
  EXPECT_NE(text.find(R"("rttMs":null)"), std::string::npos) << text;
  EXPECT_EQ(read_error(text), "invalid message: invalid type: null, expected f64");
}

// Reads the record from the member control of a command's arguments. An error is a plain string
// that names the argument and the command before the reason. The rules are those of the interface
// mode: an empty object is not taken as the unit payload of cmd, and an array that is too long is
// answered with fewer elements in array, where the wire path names the expected count.
TEST(ControlArgument, ReadFromAnInterfaceCommand) {
  // Dereferences the parse result unchecked, so the texts in this test have to be valid JSON.
  auto args = [](std::string_view text) { return *json::parse(text); };
  // The array form fills cmd, requestId and args by position.
  auto ok = control_from_args(args(R"({"control":["idr","67e55044-10b1-426f-9247-bb680e5fe0c8",{"a":1}]})"),
                              "send_control");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->cmd, ControlCmd::idr);
  ASSERT_TRUE(ok->args);
  struct Case {
    const char* args;
    const char* error;
  };
  // The rows go from the outside in: no control member, a value that is neither object nor array,
  // an array with a fourth element for three fields, and a bad payload inside cmd.
  const Case cases[] = {
      {"{}",
       "invalid args `control` for command `send_control`: command send_control missing required key "
       "control"},
      {R"({"control":"idr"})",
       "invalid args `control` for command `send_control`: invalid type: string \"idr\", expected struct "
       "ControlPayload"},
      {R"({"control":["idr","67e55044-10b1-426f-9247-bb680e5fe0c8",null,1]})",
       "invalid args `control` for command `send_control`: invalid length 4, expected fewer elements in "
       "array"},
      {R"({"control":{"cmd":{"idr":{}},"requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})",
       "invalid args `control` for command `send_control`: invalid type: map, expected unit"},
  };
  for (const auto& c : cases) {
    auto r = control_from_args(args(c.args), "send_control");
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  // null is accepted as the unit payload here too, so the refusal in the last row comes from the
  // empty object and not from the object form of cmd.
  auto unit = control_from_args(
      args(R"({"control":{"cmd":{"idr":null},"requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})"),
      "tv_control");
  EXPECT_TRUE(unit) << unit.error();
}

}  // namespace
}  // namespace lumora::protocol
