/*
 * Checks how the protocol enums convert to and from JSON, and pins the exact error texts. One
 * template compares an enum with its full list of wire names, and the table tests then use Role to
 * cover the accepted JSON shapes. The same input is read as a parsed value in two modes and
 * straight from text, because the accepted shapes and the messages differ between these paths. The
 * last tests cover lists of enums and the display and debug names.
 */
#include "lumora/protocol/enums.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lumora::protocol {
namespace {

// wire has to list the names in enumerator order, because the position in the list is cast to E:
// for Role, 0 is pc and 1 is tv. A reordered enum or name table therefore fails here even if both
// still hold the same entries.
template <class E>
void expect_round_trip(std::initializer_list<std::string_view> wire, std::string_view expected_part) {
  std::size_t i = 0;
  for (std::string_view name : wire) {
    const E e = static_cast<E>(i++);
    EXPECT_EQ(json::wire_name(e), name);
    EXPECT_EQ(json::to_json(e), fmt::format("\"{}\"", name));
    auto back = json::decode<E>(json::Value(name));
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(*back, e);
  }
  // The loop covers just the names passed in, so this comparison is what catches a value added to
  // the enum's name table but not to the list in the test.
  EXPECT_EQ(json::enumeration_of<E>.names.size(), wire.size());
  // The value is built in memory and has no source text, so the message can be compared without a
  // position.
  auto unknown = json::decode<E>(json::Value("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, fmt::format("unknown variant `nope`, expected {}", expected_part));
}

TEST(Enums, EveryValueHasItsWireStringAndUnknownOnesNameTheList) {
  expect_round_trip<Role>({"pc", "tv"}, "`pc` or `tv`");
  expect_round_trip<Platform>({"webos", "tizen", "androidtv"}, "one of `webos`, `tizen`, `androidtv`");
  expect_round_trip<Transport>({"webrtc", "es-stream"}, "`webrtc` or `es-stream`");
  expect_round_trip<VideoCodec>({"h264", "hevc", "av1", "vp9"}, "one of `h264`, `hevc`, `av1`, `vp9`");
  expect_round_trip<AudioCodec>({"opus", "pcm"}, "`opus` or `pcm`");
  expect_round_trip<PairMethod>({"pin", "qr", "manual"}, "one of `pin`, `qr`, `manual`");
  expect_round_trip<ControlCap>(
      {"volume", "mute", "standby", "input", "launch", "key", "pointer", "text"},
      "one of `volume`, `mute`, `standby`, `input`, `launch`, `key`, `pointer`, `text`");
  expect_round_trip<ControlCmd>(
      {"volume-set", "volume-up", "volume-down", "mute", "unmute", "standby", "input", "launch", "key",
       "pointer", "text", "idr"},
      "one of `volume-set`, `volume-up`, `volume-down`, `mute`, `unmute`, `standby`, "
      "`input`, `launch`, `key`, `pointer`, `text`, `idr`");
  expect_round_trip<ControlStatus>({"ok", "unsupported", "error"}, "one of `ok`, `unsupported`, `error`");
  expect_round_trip<CandidateType>({"host", "srflx", "prflx", "relay"},
                                   "one of `host`, `srflx`, `prflx`, `relay`");
  expect_round_trip<IceTransportPolicy>({"all", "relay"}, "`all` or `relay`");
}

// Gives the name of the role or the error text, so that one string comparison covers both
// outcomes. The text is parsed first and the role is decoded from the value, so decoding errors
// carry no line or column.
std::string role(std::string_view text, const json::Mode& mode = json::kWire) {
  auto v = json::parse(text);
  if (!v) return v.error().to_string();
  auto r = json::decode<Role>(*v, mode);
  if (!r) return r.error().to_string();
  return std::string(to_string(*r));
}

TEST(Enums, ReadingAcceptsAStringOrAOneMemberObject) {
  // wire and interface are the results for the same text under kWire and kInterface. They differ
  // in one row: {"tv":{}} is tv under kWire, where an empty object counts as unit, and an error
  // under kInterface.
  struct Case {
    std::string_view text;
    std::string_view wire;
    std::string_view interface;
  };
  const Case cases[] = {
      {R"("tv")", "tv", "tv"},
      {R"("PC")", "unknown variant `PC`, expected `pc` or `tv`",
       "unknown variant `PC`, expected `pc` or `tv`"},
      {R"("Pc")", "unknown variant `Pc`, expected `pc` or `tv`",
       "unknown variant `Pc`, expected `pc` or `tv`"},
      {R"(" pc")", "unknown variant ` pc`, expected `pc` or `tv`",
       "unknown variant ` pc`, expected `pc` or `tv`"},
      {R"({"tv":null})", "tv", "tv"},
      {R"({"tv":{}})", "tv", "invalid type: map, expected unit"},
      {R"({"tv":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"tv":{"a":1}})", "invalid type: map, expected unit", "invalid type: map, expected unit"},
      {R"({"tx":null})", "unknown variant `tx`, expected `pc` or `tv`",
       "unknown variant `tx`, expected `pc` or `tv`"},
      {"{}", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"pc":null,"tv":null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {"0", "invalid type: integer `0`, expected string or map",
       "invalid type: integer `0`, expected string or map"},
      {"null", "invalid type: null, expected string or map", "invalid type: null, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map",
       "invalid type: boolean `true`, expected string or map"},
      {R"(["pc"])", "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role(c.text), c.wire) << c.text;
    EXPECT_EQ(role(c.text, json::kInterface), c.interface) << c.text;
  }
}

// Decoding errors point at the end of the offending value: in {"tv":{}} the inner object ends at
// byte 8, so the column is 8. A value that is neither string nor object is reported at its first
// byte instead, which is column 3 for two spaces and a 7. The empty object is refused here too, as
// under kInterface.
TEST(Enums, RoleStraightFromTextNamesThePosition) {
  struct Case {
    std::string_view text;
    std::string_view result;
  };
  const Case cases[] = {
      {R"("pc")", "pc"},
      {R"( {"tv":null} )", "tv"},
      {R"("px")", "unknown variant `px`, expected `pc` or `tv` at line 1 column 4"},
      {R"({"tv":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {"  7", "expected value at line 1 column 3"},
      {"[]", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::decode_text<Role>(c.text);
    EXPECT_EQ(r ? std::string(to_string(*r)) : r.error().to_string(), c.result) << c.text;
  }
}

TEST(Enums, ListsKeepOrderAndDuplicatesAndFailAsAWhole) {
  auto v = json::parse(R"(["h264","vp9","h264"])");
  auto codecs = json::decode<std::vector<VideoCodec>>(*v);
  ASSERT_TRUE(codecs);
  EXPECT_EQ(*codecs, (std::vector{VideoCodec::h264, VideoCodec::vp9, VideoCodec::h264}));
  EXPECT_EQ(json::to_json(*codecs), R"(["h264","vp9","h264"])");
  // One bad element fails the whole list; the valid h264 before it is not returned.
  auto bad = json::decode<std::vector<VideoCodec>>(*json::parse(R"(["h264","H264"])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `H264`, expected one of `h264`, `hevc`, `av1`, `vp9`");
}

TEST(Enums, DisplayAndDebugTexts) {
  EXPECT_EQ(fmt::format("{}", Platform::androidtv), "androidtv");
  EXPECT_EQ(fmt::format("{} {}", Role::pc, ControlStatus::unsupported), "pc unsupported");
  // Debug names follow the enumerator in capitalised words, not the wire name: volume_set is
  // volume-set on the wire and VolumeSet here.
  EXPECT_EQ(debug_name(ControlCmd::idr), "Idr");
  EXPECT_EQ(debug_name(ControlCmd::volume_set), "VolumeSet");
  EXPECT_EQ(debug_name(ControlCmd::volume_down), "VolumeDown");
  EXPECT_EQ(debug_name(IceTransportPolicy::all), "All");
  EXPECT_EQ(debug_name(IceTransportPolicy::relay), "Relay");
  EXPECT_EQ(json::from_wire<Transport>("es-stream"), Transport::es_stream);
  // The enumerator's spelling with an underscore is not a wire name, so the lookup finds nothing.
  EXPECT_EQ(json::from_wire<Transport>("es_stream"), std::nullopt);
}

}  // namespace
}  // namespace lumora::protocol
