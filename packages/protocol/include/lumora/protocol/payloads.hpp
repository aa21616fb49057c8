/*
 * Pairs plain value structs with constexpr describe overloads that tie each member to its JSON
 * key. Codec<T> in record.hpp finds the overload by argument-dependent lookup on json::Tag<T> and
 * walks the same field table to read and to write. The member type sets the codec and the
 * presence: a std::optional member may be missing or null, and other members are required, since
 * no description here calls or_default(). None calls skip_unknown_keys() either, so an unknown key
 * fails the decode unless the mode is lenient. The order of fields in describe, not in the struct,
 * fixes the written order and the array positions.
 */
#pragma once
// The payload records of the signaling protocol and the records nested in them. Each is described
// once for the JSON record toolkit; the object form, the array form, the writer and every error
// text come from that description.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumora/core/uuid.hpp"
#include "lumora/protocol/enums.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::protocol {

// Message has a defaulted comparison over the Body variant, which needs an operator== on each
// alternative. A nested record without one would turn the defaulted operator of its holder into a
// deleted one.
#define LUMORA_RECORD_EQ(T) friend bool operator==(const T&, const T&) = default

// --- signaling, pairing and ICE ---------------------------------------------------------------

struct RegisterPayload {
  // The braces give value 0, the first enumerator. Without them a default-initialized record would
  // hold an indeterminate role.
  Role role{};
  Uuid device_id;
  std::string device_name;
  // Missing and null both read as nullopt, and nullopt is left out when written, so {"room":null}
  // comes back without the key.
  std::optional<std::string> room;
  std::optional<std::string> session_token;
  std::optional<Platform> platform;
  LUMORA_RECORD_EQ(RegisterPayload);
};

struct RegisteredPayload {
  Uuid peer_id;
  std::string room;
  std::optional<std::string> pair_code;
  // Read as u64: a negative integer is refused as an invalid value, and a number held as a real as
  // an invalid type.
  std::optional<std::uint64_t> expires_at;
  LUMORA_RECORD_EQ(RegisteredPayload);
};

struct PairRequestPayload {
  std::string code;
  PairMethod method{};
  LUMORA_RECORD_EQ(PairRequestPayload);
};

struct PairConfirmPayload {
  // The initializer serves records built in code only. The field is still required, so a payload
  // without "ok" fails instead of reading as false.
  bool ok = false;
  std::optional<std::string> session_token;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> error;
  LUMORA_RECORD_EQ(PairConfirmPayload);
};

struct PeerInfo {
  Uuid peer_id;
  Role role{};
  std::string device_name;
  std::optional<Platform> platform;
  LUMORA_RECORD_EQ(PeerInfo);
};

struct DiscoverPayload {
  std::optional<std::string> room;
  // Absent and empty differ: nullopt drops the key, while an empty vector is written as
  // "peers":[].
  std::optional<std::vector<PeerInfo>> peers;
  LUMORA_RECORD_EQ(DiscoverPayload);
};

// The urls member takes a JSON array only. A bare string, which the browser's RTCIceServer
// permits, fails as an invalid type, while an empty array passes.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  LUMORA_RECORD_EQ(IceServer);
};

struct SfuInfo {
  std::string url;
  std::string room;
  std::string token;
  std::optional<std::uint64_t> expires_at;
  LUMORA_RECORD_EQ(SfuInfo);
};

struct EsRelayInfo {
  std::string host;
  // The integer codec bounds this to 0 through 65535: 65536 is an invalid value, whereas 0 is
  // accepted.
  std::uint16_t port = 0;
  LUMORA_RECORD_EQ(EsRelayInfo);
};

// With every field optional, both {} and [] decode to a record holding nothing, so a reader has to
// test each member before use.
struct IceServersPayload {
  std::optional<std::vector<IceServer>> servers;
  std::optional<std::uint64_t> expires_at;
  std::optional<IceTransportPolicy> policy;
  std::optional<SfuInfo> sfu;
  std::optional<EsRelayInfo> es_relay;
  LUMORA_RECORD_EQ(IceServersPayload);
};

struct OfferPayload {
  std::string sdp;
  LUMORA_RECORD_EQ(OfferPayload);
};

struct AnswerPayload {
  std::string sdp;
  LUMORA_RECORD_EQ(AnswerPayload);
};

struct IceCandidatePayload {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint64_t> sdp_m_line_index;
  std::optional<std::string> username_fragment;
  LUMORA_RECORD_EQ(IceCandidatePayload);
};

// The code is free text and not an enumeration, so a code unknown to the receiver still decodes.
struct ErrorPayload {
  std::string code;
  std::string message;
  std::optional<Uuid> relates_to;
  LUMORA_RECORD_EQ(ErrorPayload);
};

// --- session, media and control ---------------------------------------------------------------

struct Capabilities {
  // This list is required but may be empty. Its codec stops at the first element it cannot read,
  // so one refused name fails the whole payload instead of being dropped.
  std::vector<Transport> transports;
  std::vector<VideoCodec> codecs;
  std::optional<std::vector<AudioCodec>> audio_codecs;
  std::vector<ControlCap> control;
  std::optional<std::uint64_t> max_width;
  std::optional<std::uint64_t> max_height;
  std::optional<std::uint64_t> max_fps;
  LUMORA_RECORD_EQ(Capabilities);
};

struct HelloPayload {
  Platform platform{};
  std::string os_version;
  std::string app_version;
  std::optional<std::string> device_name;
  Capabilities capabilities;
  LUMORA_RECORD_EQ(HelloPayload);
};

struct CapabilitiesPayload {
  // The wrapper adds one level on the wire: the payload is {"capabilities":{...}}, the same key
  // and record that HelloPayload carries.
  Capabilities capabilities;
  LUMORA_RECORD_EQ(CapabilitiesPayload);
};

struct SessionStartPayload {
  std::optional<Uuid> session_id;
  std::optional<Transport> transport;
  std::optional<std::string> reason;
  LUMORA_RECORD_EQ(SessionStartPayload);
};

struct SessionStopPayload {
  std::optional<std::string> reason;
  LUMORA_RECORD_EQ(SessionStopPayload);
};

// Same shape as SessionStopPayload and ResumePayload, yet a separate type, because the variant
// alternative alone tells which kind of message a body is.
struct PausePayload {
  std::optional<std::string> reason;
  LUMORA_RECORD_EQ(PausePayload);
};

struct ResumePayload {
  std::optional<std::string> reason;
  LUMORA_RECORD_EQ(ResumePayload);
};

struct ControlPayload {
  ControlCmd cmd{};
  Uuid request_id;
  // The optional codec tests for null before the Value codec runs, so "args":null reads as
  // nullopt. A null Value set in code is written as "args":null and then compares unequal after a
  // round trip.
  std::optional<json::Value> args;
  LUMORA_RECORD_EQ(ControlPayload);
};

struct ControlAckPayload {
  Uuid request_id;
  ControlStatus status{};
  std::optional<std::string> error;
  LUMORA_RECORD_EQ(ControlAckPayload);
};

struct StatsPayload {
  // The double codec also accepts integers, so 12 reads as 12.0. It applies no range check.
  double rtt_ms = 0;
  double bitrate_kbps = 0;
  double loss_pct = 0;
  double fps = 0;
  std::string decoder;
  std::optional<double> e2e_ms;
  std::optional<CandidateType> candidate_type;
  LUMORA_RECORD_EQ(StatsPayload);
};

// The widths differ by member: 65536 is accepted for w or h but refused for fps.
struct VideoFormat {
  VideoCodec codec{};
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  std::uint16_t fps = 0;
  LUMORA_RECORD_EQ(VideoFormat);
};

struct AudioFormat {
  AudioCodec codec{};
  std::uint64_t sr = 0;
  std::uint16_t ch = 0;
  LUMORA_RECORD_EQ(AudioFormat);
};

struct EsStreamOpenPayload {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  VideoFormat video;
  AudioFormat audio;
  // Three states: nullopt is left out when written, while an explicit false is sent as
  // "relay":false.
  std::optional<bool> relay;
  LUMORA_RECORD_EQ(EsStreamOpenPayload);
};

#undef LUMORA_RECORD_EQ

// --- descriptions -----------------------------------------------------------------------------

constexpr auto describe(json::Tag<RegisterPayload>) {
  using R = RegisterPayload;
  // In array form the first three elements are required. [role, deviceId] fails with invalid
  // length 2 against "struct RegisterPayload with 6 elements", three elements suffice, and seven
  // are too many.
  return json::record<R>("RegisterPayload", json::field("role", &R::role),
                         json::field("deviceId", &R::device_id), json::field("deviceName", &R::device_name),
                         json::field("room", &R::room), json::field("sessionToken", &R::session_token),
                         json::field("platform", &R::platform));
}
constexpr auto describe(json::Tag<RegisteredPayload>) {
  using R = RegisteredPayload;
  // The name literal appears in error texts as "struct RegisteredPayload", so editing it changes
  // what peers see. A new optional field belongs at the end, or array positions shift.
  return json::record<R>("RegisteredPayload", json::field("peerId", &R::peer_id),
                         json::field("room", &R::room), json::field("pairCode", &R::pair_code),
                         json::field("expiresAt", &R::expires_at));
}
constexpr auto describe(json::Tag<PairRequestPayload>) {
  using R = PairRequestPayload;
  return json::record<R>("PairRequestPayload", json::field("code", &R::code),
                         json::field("method", &R::method));
}
constexpr auto describe(json::Tag<PairConfirmPayload>) {
  using R = PairConfirmPayload;
  return json::record<R>("PairConfirmPayload", json::field("ok", &R::ok),
                         json::field("sessionToken", &R::session_token),
                         json::field("expiresAt", &R::expires_at), json::field("error", &R::error));
}
constexpr auto describe(json::Tag<PeerInfo>) {
  using R = PeerInfo;
  // The codec for a vector of these looks this overload up when it is instantiated, so it must be
  // declared before the first decode or encode, though not before the records that nest it.
  return json::record<R>("PeerInfo", json::field("peerId", &R::peer_id), json::field("role", &R::role),
                         json::field("deviceName", &R::device_name), json::field("platform", &R::platform));
}
constexpr auto describe(json::Tag<DiscoverPayload>) {
  using R = DiscoverPayload;
  return json::record<R>("DiscoverPayload", json::field("room", &R::room), json::field("peers", &R::peers));
}
constexpr auto describe(json::Tag<IceServer>) {
  using R = IceServer;
  return json::record<R>("IceServer", json::field("urls", &R::urls), json::field("username", &R::username),
                         json::field("credential", &R::credential));
}
constexpr auto describe(json::Tag<SfuInfo>) {
  using R = SfuInfo;
  return json::record<R>("SfuInfo", json::field("url", &R::url), json::field("room", &R::room),
                         json::field("token", &R::token), json::field("expiresAt", &R::expires_at));
}
constexpr auto describe(json::Tag<EsRelayInfo>) {
  using R = EsRelayInfo;
  return json::record<R>("EsRelayInfo", json::field("host", &R::host), json::field("port", &R::port));
}
constexpr auto describe(json::Tag<IceServersPayload>) {
  using R = IceServersPayload;
  // Array form needs null for skipped fields: sfu alone is [null,null,null,{...}], and the inner
  // object must still carry url, room and token.
  return json::record<R>("IceServersPayload", json::field("servers", &R::servers),
                         json::field("expiresAt", &R::expires_at), json::field("policy", &R::policy),
                         json::field("sfu", &R::sfu), json::field("esRelay", &R::es_relay));
}
constexpr auto describe(json::Tag<OfferPayload>) {
  return json::record<OfferPayload>("OfferPayload", json::field("sdp", &OfferPayload::sdp));
}
constexpr auto describe(json::Tag<AnswerPayload>) {
  return json::record<AnswerPayload>("AnswerPayload", json::field("sdp", &AnswerPayload::sdp));
}
constexpr auto describe(json::Tag<IceCandidatePayload>) {
  using R = IceCandidatePayload;
  // These are the keys of the browser's RTCIceCandidateInit, so the spelling, including the
  // capitals in sdpMLineIndex, must stay exact.
  return json::record<R>("IceCandidatePayload", json::field("candidate", &R::candidate),
                         json::field("sdpMid", &R::sdp_mid),
                         json::field("sdpMLineIndex", &R::sdp_m_line_index),
                         json::field("usernameFragment", &R::username_fragment));
}
constexpr auto describe(json::Tag<ErrorPayload>) {
  using R = ErrorPayload;
  return json::record<R>("ErrorPayload", json::field("code", &R::code), json::field("message", &R::message),
                         json::field("relatesTo", &R::relates_to));
}
constexpr auto describe(json::Tag<Capabilities>) {
  using R = Capabilities;
  // The required control follows the optional audioCodecs, so an array of three elements fails
  // with invalid length 3; null must hold the place of absent audio codecs.
  return json::record<R>("Capabilities", json::field("transports", &R::transports),
                         json::field("codecs", &R::codecs), json::field("audioCodecs", &R::audio_codecs),
                         json::field("control", &R::control), json::field("maxWidth", &R::max_width),
                         json::field("maxHeight", &R::max_height), json::field("maxFps", &R::max_fps));
}
constexpr auto describe(json::Tag<HelloPayload>) {
  using R = HelloPayload;
  return json::record<R>("HelloPayload", json::field("platform", &R::platform),
                         json::field("osVersion", &R::os_version), json::field("appVersion", &R::app_version),
                         json::field("deviceName", &R::device_name),
                         json::field("capabilities", &R::capabilities));
}
constexpr auto describe(json::Tag<CapabilitiesPayload>) {
  return json::record<CapabilitiesPayload>("CapabilitiesPayload",
                                           json::field("capabilities", &CapabilitiesPayload::capabilities));
}
constexpr auto describe(json::Tag<SessionStartPayload>) {
  using R = SessionStartPayload;
  return json::record<R>("SessionStartPayload", json::field("sessionId", &R::session_id),
                         json::field("transport", &R::transport), json::field("reason", &R::reason));
}
constexpr auto describe(json::Tag<SessionStopPayload>) {
  return json::record<SessionStopPayload>("SessionStopPayload",
                                          json::field("reason", &SessionStopPayload::reason));
}
constexpr auto describe(json::Tag<PausePayload>) {
  return json::record<PausePayload>("PausePayload", json::field("reason", &PausePayload::reason));
}
constexpr auto describe(json::Tag<ResumePayload>) {
  return json::record<ResumePayload>("ResumePayload", json::field("reason", &ResumePayload::reason));
}
constexpr auto describe(json::Tag<ControlPayload>) {
  using R = ControlPayload;
  // Decoding keeps args as an unexamined tree and does not relate it to cmd; code acting on the
  // command has to check its contents.
  return json::record<R>("ControlPayload", json::field("cmd", &R::cmd),
                         json::field("requestId", &R::request_id), json::field("args", &R::args));
}
constexpr auto describe(json::Tag<ControlAckPayload>) {
  using R = ControlAckPayload;
  // Present members are read before missing ones are looked for, so {"error":5} reports the
  // invalid type of error, not the missing requestId.
  return json::record<R>("ControlAckPayload", json::field("requestId", &R::request_id),
                         json::field("status", &R::status), json::field("error", &R::error));
}
constexpr auto describe(json::Tag<StatsPayload>) {
  using R = StatsPayload;
  // The first five fields must be present. An unmeasured e2eMs is omitted rather than sent as 0.
  return json::record<R>("StatsPayload", json::field("rttMs", &R::rtt_ms),
                         json::field("bitrateKbps", &R::bitrate_kbps), json::field("lossPct", &R::loss_pct),
                         json::field("fps", &R::fps), json::field("decoder", &R::decoder),
                         json::field("e2eMs", &R::e2e_ms), json::field("candidateType", &R::candidate_type));
}
constexpr auto describe(json::Tag<VideoFormat>) {
  using R = VideoFormat;
  return json::record<R>("VideoFormat", json::field("codec", &R::codec), json::field("w", &R::w),
                         json::field("h", &R::h), json::field("fps", &R::fps));
}
constexpr auto describe(json::Tag<AudioFormat>) {
  using R = AudioFormat;
  return json::record<R>("AudioFormat", json::field("codec", &R::codec), json::field("sr", &R::sr),
                         json::field("ch", &R::ch));
}
constexpr auto describe(json::Tag<EsStreamOpenPayload>) {
  using R = EsStreamOpenPayload;
  // A failure inside video or audio ends the outer read with the inner text alone: an audio object
  // lacking ch gives "missing field `ch`", without naming audio.
  return json::record<R>("EsStreamOpenPayload", json::field("host", &R::host), json::field("port", &R::port),
                         json::field("tls", &R::tls), json::field("video", &R::video),
                         json::field("audio", &R::audio), json::field("relay", &R::relay));
}

// The `control` argument of the interface's `send_control` and `tv_control` commands.
// Failures read "invalid args `control` for command `{command}`: {reason}".
lumora::expected<ControlPayload, std::string> control_from_args(const json::Value& args,
                                                                std::string_view command);

}  // namespace lumora::protocol
