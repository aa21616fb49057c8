// Prints sample JSON of the protocol's payload records, written by the protocol's own writer, as
// one object {"RecordName": [sample, ...], ...}. The interface page's tests check its TypeScript
// declarations of these records against this output.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "json_samples.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/protocol/payloads.hpp"
#include "lumora/protocol/record.hpp"

namespace {

using namespace lumora::protocol;
namespace json = lumora::json;

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID literal.
lumora::Uuid uuid(std::string_view text) { return *lumora::Uuid::parse(text); }

using Samples = lumora::testing::JsonSamples;

// Sets the audio codecs and the three limits that bare_capabilities leaves out, so the two samples
// show the record with and without them.
Capabilities full_capabilities() {
  return Capabilities{
      .transports = {Transport::webrtc, Transport::es_stream},
      .codecs = {VideoCodec::h264, VideoCodec::hevc, VideoCodec::av1, VideoCodec::vp9},
      .audio_codecs = std::vector{AudioCodec::opus, AudioCodec::pcm},
      .control = {ControlCap::volume, ControlCap::mute, ControlCap::standby, ControlCap::input,
                  ControlCap::launch, ControlCap::key, ControlCap::pointer, ControlCap::text},
      .max_width = 3840,
      .max_height = 2160,
      .max_fps = 60,
  };
}

// The three lists are present but empty, which is not the same in JSON as a key that is left out.
Capabilities bare_capabilities() { return Capabilities{.transports = {}, .codecs = {}, .control = {}}; }

}  // namespace

// Samples pile up in one collector under their record name, and nothing is printed until the last
// has been added, so the output is a single JSON object.
int main() {
  const auto id = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  Samples s;
  // Members are set by position. The first sample gives six, the second stops after the name and
  // leaves the rest at their defaults. The Cyrillic name puts non-ASCII text through the writer.
  s.add("RegisterPayload",
        RegisterPayload{Role::pc, id, "Кухня", std::string("123456"), std::string("eyJ.token"),
                        Platform::androidtv},
        RegisterPayload{Role::tv, id, "tv"});
  s.add("RegisteredPayload", RegisteredPayload{id, "123456", std::string("123456"), 1700000000000ull},
        RegisteredPayload{id, "654321"});
  s.add("PairRequestPayload", PairRequestPayload{"123456", PairMethod::pin},
        PairRequestPayload{"1", PairMethod::qr}, PairRequestPayload{"2", PairMethod::manual});
  // One accepted and one refused pairing. The explicit nullopt values hold the places of members
  // that come before a later one.
  s.add("PairConfirmPayload",
        PairConfirmPayload{true, std::string("eyJ.token"), 1700000000000ull, std::nullopt},
        PairConfirmPayload{false, std::nullopt, std::nullopt, std::string("room-not-found")});
  // A peer with a platform and one without, used again below inside the DiscoverPayload list.
  const PeerInfo tv_peer{id, Role::tv, "Living room", Platform::webos};
  const PeerInfo pc_peer{id, Role::pc, "pc"};
  s.add("PeerInfo", tv_peer, pc_peer, PeerInfo{id, Role::tv, "t", Platform::tizen});
  s.add("DiscoverPayload", DiscoverPayload{std::string("123456"), std::vector{tv_peer, pc_peer}},
        DiscoverPayload{});
  const IceServer turn{{"turn:turn.example:3478?transport=udp", "turns:turn.example:5349"},
                       std::string("1700000000:peer"),
                       std::string("c3VwZXI=")};
  const IceServer stun{{"stun:stun.example:3478"}};
  // The inner braces initialise the first member, so the third sample has an empty URL list and no
  // credentials.
  s.add("IceServer", turn, stun, IceServer{{}});
  s.add("SfuInfo", SfuInfo{"wss://sfu.example", "lm-123456", "jwt", 1700000000000ull},
        SfuInfo{"wss://sfu.example", "lm-1", "jwt"});
  // 65535 is the largest value a 16-bit port can hold.
  s.add("EsRelayInfo", EsRelayInfo{"relay.example", 65535});
  // From fullest to emptiest: a filled server list with both relay records, a list given
  // explicitly as empty, and a record with nothing set.
  s.add("IceServersPayload",
        IceServersPayload{std::vector{stun, turn}, 1700000000000ull, IceTransportPolicy::relay,
                          SfuInfo{"wss://sfu.example", "lm-1", "jwt"}, EsRelayInfo{"10.0.0.1", 8445}},
        IceServersPayload{std::vector<IceServer>{}, std::nullopt, IceTransportPolicy::all},
        IceServersPayload{});
  // The CR LF pairs must come out escaped, since JSON strings cannot hold raw control characters.
  s.add("OfferPayload", OfferPayload{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"});
  s.add("AnswerPayload", AnswerPayload{"v=0\r\n"});
  // The index 0 in the first sample is a real value and must not be confused with the absent one
  // in the second.
  s.add("IceCandidatePayload",
        IceCandidatePayload{"candidate:1 1 UDP 2122252543 10.77.0.1 40000 typ host", std::string("0"), 0,
                            std::string("ufrag")},
        IceCandidatePayload{"candidate:2 1 UDP 1 10.77.0.1 40001 typ host"});
  s.add("ErrorPayload", ErrorPayload{"room-full", "комната заполнена", id},
        ErrorPayload{"no-ice-servers", "no ICE servers"});
  s.add("Capabilities", full_capabilities(), bare_capabilities());
  // The quotes inside the device name have to be escaped by the writer.
  s.add("HelloPayload",
        HelloPayload{Platform::androidtv, "14", "1.2.0", std::string("Гостиная \"TV\""), full_capabilities()},
        HelloPayload{Platform::webos, "6.0", "1.0", std::nullopt, bare_capabilities()});
  s.add("CapabilitiesPayload", CapabilitiesPayload{full_capabilities()});
  s.add("SessionStartPayload", SessionStartPayload{id, Transport::webrtc, std::string("r")},
        SessionStartPayload{std::nullopt, Transport::es_stream}, SessionStartPayload{});
  s.add("SessionStopPayload", SessionStopPayload{std::string("pc-stopped")}, SessionStopPayload{});
  s.add("PausePayload", PausePayload{std::string("user")}, PausePayload{});
  s.add("ResumePayload", ResumePayload{std::string("user")}, ResumePayload{});
  json::Object key_args;
  key_args.set("keyCode", "ENTER");
  json::Object launch_args;
  launch_args.set("appId", "net.lumora.tandem");
  launch_args.set("params", json::Object{});
  // The arguments may be any JSON value, so the samples cover an object, an object nested in
  // another, an array mixing an integer with a fraction, and a plain string.
  std::vector<ControlPayload> controls{
      {ControlCmd::key, id, json::Value(key_args)},
      {ControlCmd::launch, id, json::Value(launch_args)},
      {ControlCmd::volume_set, id, json::Value(json::Array{json::Value(1), json::Value(2.5)})},
      {ControlCmd::text, id, json::Value("привет")},
  };
  // Adds one sample without arguments per command, counting from 0 to idr. This relies on the
  // enumerators being contiguous and idr being the last. The ids are random, so the output text
  // differs from run to run.
  for (auto cmd = 0; cmd <= static_cast<int>(ControlCmd::idr); ++cmd) {
    controls.push_back(ControlPayload{static_cast<ControlCmd>(cmd), lumora::Uuid::new_v4()});
  }
  s.add("ControlPayload", controls);
  s.add("ControlAckPayload", ControlAckPayload{id, ControlStatus::ok},
        ControlAckPayload{id, ControlStatus::unsupported},
        ControlAckPayload{id, ControlStatus::error, std::string("ssap: timeout")});
  // Mixes fractions, whole numbers, zero and negative zero, and goes through the srflx, relay,
  // host and prflx candidate types. The third sample needs its nullopt to reach the candidate type
  // behind it.
  s.add("StatsPayload",
        StatsPayload{12.5, 7800, 0.125, 59.94, "OMX.MTK.VIDEO.DECODER.AVC", 180.0, CandidateType::srflx},
        StatsPayload{0, 0, 0, 30, "sw"}, StatsPayload{1, 2, 3, 4, "d", std::nullopt, CandidateType::relay},
        StatsPayload{1, 2, 3, 4, "d", 0.5, CandidateType::host},
        StatsPayload{1, 2, 3, 4, "d", -0.0, CandidateType::prflx});
  s.add("VideoFormat", VideoFormat{VideoCodec::h264, 1920, 1080, 60});
  s.add("AudioFormat", AudioFormat{AudioCodec::opus, 48000, 2});
  // The second sample stops before the final flag, which keeps its default.
  s.add("EsStreamOpenPayload",
        EsStreamOpenPayload{"192.168.1.10", 8444, true, VideoFormat{VideoCodec::h264, 1920, 1080, 60},
                            AudioFormat{AudioCodec::opus, 48000, 2}, true},
        EsStreamOpenPayload{"relay.example", 9000, false, VideoFormat{VideoCodec::h264, 1280, 720, 30},
                            AudioFormat{AudioCodec::pcm, 44100, 1}});
  // The temporary string lives until the end of this statement, so the pointer stays valid while
  // puts writes it and adds a newline.
  std::puts(s.text().c_str());
  return 0;
}
