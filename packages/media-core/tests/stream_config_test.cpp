/*
 * Pins down how the stream configuration and its video, audio and playout parts are read from
 * JSON, written back and reported when wrong, down to the exact error text. read parses a text and
 * decodes it into the type asked for; expect_reads and expect_fails drive it through tables of
 * inputs with the expected value or message. minimal() and kMinimal describe the same
 * configuration as a value and as text, so they have to change together, and most cases are built
 * by adding keys to that text.
 */
#include "lumora/media/stream_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumora::media {
namespace {

template <class T>
json::Expected<T> read(std::string_view text, const json::Mode& mode = json::kInterface) {
  auto value = json::parse(text);
  // Text that isn't valid JSON is a mistake in the test and fails here. A decoding error is only
  // passed on, since the failure tables expect one.
  EXPECT_TRUE(value) << text;
  if (!value) return lumora::unexpected(value.error());
  return json::decode<T>(*value, mode);
}

// A successful read becomes "ok", so a case that should have failed shows up as a plain text
// mismatch.
template <class T>
std::string fault(std::string_view text) {
  auto r = read<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

template <class T>
struct Reads {
  std::string text;
  T expected;
};

template <class T>
void expect_reads(std::initializer_list<Reads<T>> cases) {
  for (const Reads<T>& c : cases) {
    auto got = read<T>(c.text);
    // Stops this table at the first text that can't be read, because *got would have no value. It
    // returns from the helper only, so the calling test goes on.
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

struct Fails {
  std::string text;
  std::string error;
};

template <class T>
void expect_fails(std::initializer_list<Fails> cases) {
  for (const Fails& c : cases) EXPECT_EQ(fault<T>(c.text), c.error) << c.text;
}

constexpr std::string_view kMinimal =
    R"({"video":{"kind":"test"},"audio":{"kind":"none"},"fps":30,"bitrate_kbps":4000,"timecode_overlay":false,"show_cursor":true})";

// Optional members are left at their defaults, which is what a text without those keys has to
// produce.
StreamConfig minimal() {
  StreamConfig c;
  c.video = CaptureSource::Test{};
  c.audio = AudioSource::None{};
  c.fps = 30;
  c.bitrate_kbps = 4000;
  c.timecode_overlay = false;
  c.show_cursor = true;
  return c;
}

// The minimal object with `extra` spliced in before its closing brace.
std::string with(std::string_view extra) {
  // The insertion point is just before the last character, so extra must bring its own leading
  // comma. A key that kMinimal already has then occurs twice, and the error cases rely on the
  // later one counting: adding "fps":-1 must fail although "fps":30 comes earlier.
  std::string s(kMinimal);
  s.insert(s.size() - 1, extra);
  return s;
}

TEST(StreamConfigJson, ReadsObjectsAndFillsDefaults) {
  auto cinema = minimal();
  cinema.playout = PlayoutMode::cinema;
  auto width_only = minimal();
  width_only.width = 1280;
  auto full = minimal();
  full.video = CaptureSource::Screen{1, Region{-10, 20, 640, 360}};
  full.audio = AudioSource::Process{77, true};
  full.width = 640;
  full.height = 360;
  full.stun_server = "stun://stun.example.org:3478";
  // The second server matches an object with nothing but an empty urls list: user name and
  // credential may be missing.
  full.ice_servers = {IceServer{{"turn:t.example.org"}, "u", "p"}, IceServer{{}, {}, {}}};
  full.encoder = "x264enc";
  // A playout mode can be given as its bare name or as a map with that one key and null. For
  // optional members null means the same as leaving the key out, and an empty server list equals
  // the default.
  expect_reads<StreamConfig>({
      {std::string(kMinimal), minimal()},
      {with(R"(,"playout":"cinema")"), cinema},
      {with(R"(,"playout":{"cinema":null})"), cinema},
      {with(R"(,"width":1280)"), width_only},
      {with(R"(,"width":1280,"height":null,"stun_server":null,"encoder":null,"ice_servers":[])"), width_only},
      // Keys these records do not know are skipped at every level.
      {with(R"(,"width":1280,"future":{"x":1},"zz":[1,2])"), width_only},
      {R"({"video":{"kind":"screen","display":1,"region":{"x":-10,"y":20,"width":640,"height":360,"z":0},"q":1},)"
       R"("audio":{"kind":"process","pid":77,"extra":true},"width":640,"height":360,"fps":30,"bitrate_kbps":4000,)"
       R"("timecode_overlay":false,"show_cursor":true,"stun_server":"stun://stun.example.org:3478",)"
       R"("ice_servers":[{"urls":["turn:t.example.org"],"username":"u","credential":"p"},{"urls":[]}],)"
       R"("encoder":"x264enc"})",
       full},
  });
}

TEST(StreamConfigJson, ReadsThePositionalForm) {
  // Eleven values in declaration order with the bracket left open, so that a case can close it or
  // append more. The twelfth, playout, may be missing and then takes its default.
  const std::string base = R"([{"kind":"test"},{"kind":"none"},null,null,30,4000,false,true,null,[],null)";
  auto eleven = read<StreamConfig>(base + "]");
  ASSERT_TRUE(eleven) << eleven.error().to_string();
  EXPECT_EQ(*eleven, minimal());
  auto twelve = read<StreamConfig>(base + R"(,"cinema"])");
  ASSERT_TRUE(twelve) << twelve.error().to_string();
  EXPECT_EQ(twelve->playout, PlayoutMode::cinema);

  // For a missing element the length is the zero-based position at which the reader ran out. Nine
  // values therefore report 10, not 9: the absent ice_servers at position 9 is filled in, and the
  // reader stops at encoder, position 10. Too many values report the real count, here 13.
  expect_fails<StreamConfig>({
      {R"([{"kind":"test"},{"kind":"none"}])",
       "invalid length 2, expected struct StreamConfig with 12 elements"},
      // `ice_servers` may be missing, `encoder` after it may not.
      {R"([{"kind":"test"},{"kind":"none"},null,null,30,4000,false,true,null])",
       "invalid length 10, expected struct StreamConfig with 12 elements"},
      {R"([{"kind":"test"},{"kind":"none"},null,null,30,4000,false,true,null,[]])",
       "invalid length 10, expected struct StreamConfig with 12 elements"},
      {base + R"(,"work",1])", "invalid length 13, expected fewer elements in array"},
  });
}

TEST(StreamConfigJson, ErrorTexts) {
  // The first text lacks both video and fps and names video, which is declared first. A bad value
  // is reported ahead of missing keys: the last text has no fps either, yet its audio kind is what
  // gets named. A number of the wrong form, such as 30.0, is an invalid type, whereas one out of
  // range, such as 4294967296 (one more than u32 holds), is an invalid value.
  expect_fails<StreamConfig>({
      {R"({"audio":{"kind":"none"},"bitrate_kbps":1,"timecode_overlay":false,"show_cursor":true})",
       "missing field `video`"},
      {R"({"video":{"kind":"test"},"audio":{"kind":"none"},"fps":1,"timecode_overlay":false,"show_cursor":true})",
       "missing field `bitrate_kbps`"},
      {"null", "invalid type: null, expected struct StreamConfig"},
      {with(R"(,"timecode_overlay":1)"), "invalid type: integer `1`, expected a boolean"},
      {with(R"(,"fps":30.0)"), "invalid type: floating point `30.0`, expected u32"},
      {with(R"(,"fps":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"(,"width":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"(,"encoder":5)"), "invalid type: integer `5`, expected a string"},
      {with(R"(,"playout":"theatre")"), "unknown variant `theatre`, expected `work` or `cinema`"},
      {with(R"(,"playout":"Cinema")"), "unknown variant `Cinema`, expected `work` or `cinema`"},
      {with(R"(,"playout":{"work":null,"cinema":null})"),
       "invalid value: map, expected map with a single key"},
      {with(R"(,"playout":{})"), "invalid value: map, expected map with a single key"},
      {with(R"(,"playout":{"cinema":{}})"), "invalid type: map, expected unit"},
      {with(R"(,"playout":2)"), "invalid type: integer `2`, expected string or map"},
      // The protocol's ICE server record refuses what it does not know, even in here.
      {with(R"(,"ice_servers":[{"urls":[],"zz":1}])"),
       "unknown field `zz`, expected one of `urls`, `username`, `credential`"},
      {with(R"(,"ice_servers":[{"urls":"stun:s"}])"),
       R"(invalid type: string "stun:s", expected a sequence)"},
      {with(R"(,"ice_servers":[[[],"u","p","x"]])"), "invalid length 4, expected fewer elements in array"},
      {with(R"(,"ice_servers":{})"), "invalid type: map, expected a sequence"},
      // Keys are examined in ascending order: "audio" before "video".
      {R"({"video":{"kind":"nope"},"audio":{"kind":"silence"}})",
       "unknown variant `silence`, expected one of `none`, `system`, `device`, `process`, `test`"},
  });
}

TEST(CaptureSourceJson, TaggedForms) {
  // The kind may stand anywhere in an object, or first in an array whose remaining values are read
  // by position. The window handle is the largest 64-bit number and would lose its last digits if
  // it passed through a double. Kinds without members ignore extra keys.
  expect_reads<CaptureSource>({
      {R"({"kind":"screen","display":2})", CaptureSource::Screen{2, {}}},
      {R"({"kind":"screen","display":2,"region":null})", CaptureSource::Screen{2, {}}},
      {R"({"region":[1,2,3,4],"kind":"screen","display":0})", CaptureSource::Screen{0, Region{1, 2, 3, 4}}},
      {R"(["screen",1])", CaptureSource::Screen{1, {}}},
      {R"({"kind":"window","handle":18446744073709551615})", CaptureSource::Window{18446744073709551615u}},
      {R"({"kind":"pipe-wire","node_id":42,"fd":-1})", CaptureSource::PipeWire{42, -1}},
      {R"(["pipe-wire",42,7])", CaptureSource::PipeWire{42, 7}},
      {R"({"kind":"test","display":1})", CaptureSource::Test{}},
  });
  // The kind isn't counted in array lengths, so ["window"] has length 0, and an empty array counts
  // as a missing kind. The fd 2147483648 is one more than i32 holds.
  expect_fails<CaptureSource>({
      {"[]", "missing field `kind`"},
      {R"({"display":1})", "missing field `kind`"},
      {R"({"kind":"Screen","display":1})",
       "unknown variant `Screen`, expected one of `screen`, `window`, `pipe-wire`, `test`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"window"})", "missing field `handle`"},
      {R"({"kind":"screen"})", "missing field `display`"},
      {R"({"kind":"screen","display":0,"region":{"x":0,"y":0,"width":1}})", "missing field `height`"},
      {R"({"kind":"screen","display":0,"region":[0,0,1]})",
       "invalid length 3, expected struct Region with 4 elements"},
      {R"(["window"])", "invalid length 0, expected struct variant CaptureSource::Window with 1 element"},
      {R"({"kind":"pipe-wire","node_id":1,"fd":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"7", "invalid type: integer `7`, expected internally tagged enum CaptureSource"},
  });
}

TEST(AudioSourceJson, TaggedForms) {
  // include_tree may be left out in both the object and the array form and is then true.
  expect_reads<AudioSource>({
      {R"({"kind":"none"})", AudioSource::None{}},
      {R"({"kind":"system","id":"ignored"})", AudioSource::System{}},
      {R"({"kind":"device","id":"alsa_input.usb-mic"})", AudioSource::Device{"alsa_input.usb-mic"}},
      {R"({"kind":"process","pid":4242})", AudioSource::Process{4242, true}},
      {R"({"kind":"process","pid":4242,"include_tree":false})", AudioSource::Process{4242, false}},
      {R"(["process",4242])", AudioSource::Process{4242, true}},
      {R"(["test"])", AudioSource::Test{}},
  });
  // A bare string is refused even for a kind without members, unlike the playout mode, which
  // accepts one.
  expect_fails<AudioSource>({
      {R"({"kind":"device"})", "missing field `id`"},
      {R"({"kind":"process","pid":"1"})", R"(invalid type: string "1", expected u32)"},
      {R"("system")", R"(invalid type: string "system", expected internally tagged enum AudioSource)"},
  });
}

TEST(StreamConfigJson, WritesEveryKeyInDeclarationOrder) {
  // Empty optional members of the configuration are written as null, so all twelve keys appear. A
  // screen's region is treated differently below: without one, its key is left out.
  EXPECT_EQ(json::to_json(minimal()),
            R"({"video":{"kind":"test"},"audio":{"kind":"none"},"width":null,"height":null,"fps":30,)"
            R"("bitrate_kbps":4000,"timecode_overlay":false,"show_cursor":true,"stun_server":null,)"
            R"("ice_servers":[],"encoder":null,"playout":"work"})");

  struct Case {
    CaptureSource video;
    AudioSource audio;
    // Expected text of video alone. The audio member is used in the round trip further down.
    std::string_view json;
  };
  const Case cases[] = {
      {CaptureSource::Screen{1, {}}, AudioSource::System{}, R"({"kind":"screen","display":1})"},
      {CaptureSource::Screen{0, Region{-5, 6, 7, 8}}, AudioSource::Device{"d\"1"},
       R"({"kind":"screen","display":0,"region":{"x":-5,"y":6,"width":7,"height":8}})"},
      {CaptureSource::Window{99}, AudioSource::Process{5, false}, R"({"kind":"window","handle":99})"},
      {CaptureSource::PipeWire{3, 12}, AudioSource::Test{}, R"({"kind":"pipe-wire","node_id":3,"fd":12})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_json(c.video), c.json);
  EXPECT_EQ(json::to_json(AudioSource{AudioSource::Device{"d\"1"}}), R"({"kind":"device","id":"d\"1"})");
  EXPECT_EQ(json::to_json(AudioSource{AudioSource::Process{5, false}}),
            R"({"kind":"process","pid":5,"include_tree":false})");

  // What is written reads back as the same configuration.
  for (const Case& c : cases) {
    // height, encoder and the server's credential stay empty, so the round trip covers null values
    // next to filled ones.
    StreamConfig cfg = minimal();
    cfg.video = c.video;
    cfg.audio = c.audio;
    cfg.width = 640;
    cfg.stun_server = "stun://s:3478";
    cfg.ice_servers = {IceServer{{"turns:t:5349?transport=tcp"}, "user", std::nullopt}};
    cfg.playout = PlayoutMode::cinema;
    std::string text = json::to_json(cfg);
    auto back = read<StreamConfig>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, cfg) << text;
  }
}

// A strict record around the settings, as the session configuration is.
struct Holder {
  StreamConfig stream;
  friend bool operator==(const Holder&, const Holder&) = default;
};
// Has to stay in the namespace of Holder, where a lookup through json::Tag<Holder> can find it. A
// record described like this, with no further option, refuses unknown keys, and the test below
// depends on that.
constexpr auto describe(json::Tag<Holder>) {
  return json::record<Holder>("Holder", json::field("stream", &Holder::stream));
}

TEST(StreamConfigJson, StaysLenientInsideAStrictRecord) {
  // The same key zz is ignored inside the stream object and refused beside it: each record keeps
  // its own rule, whichever record surrounds it.
  auto inner = read<Holder>(R"({"stream":)" + with(R"(,"zz":1)") + "}");
  ASSERT_TRUE(inner) << inner.error().to_string();
  EXPECT_EQ(inner->stream, minimal());
  EXPECT_EQ(read<Holder>(R"({"stream":)" + std::string(kMinimal) + R"(,"zz":1})").error().to_string(),
            "unknown field `zz`, expected `stream`");
}

TEST(StreamConfigJson, InterfaceArguments) {
  auto args = json::parse(R"({"audio":{"kind":"sys"},"video":{"kind":"test","extra":1}})");
  ASSERT_TRUE(args);
  // obj is reached through args, which has to stay alive as long as obj is used.
  const json::Object& obj = *args->as_object();
  // The audio argument is wrong on purpose. Each argument is decoded on its own, so that fault
  // must not keep video from being read.
  auto video = json::decode_argument<CaptureSource>(obj, "video", "platform_choice", json::kInterface);
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(*video, CaptureSource{CaptureSource::Test{}});
  // The decoder's message follows a prefix that names the argument and the command.
  EXPECT_EQ(
      json::decode_argument<AudioSource>(obj, "audio", "platform_choice", json::kInterface).error(),
      "invalid args `audio` for command `platform_choice`: unknown variant `sys`, expected one of `none`, "
      "`system`, `device`, `process`, `test`");
  // A key that isn't there gets its own wording, which names the command and the key instead of a
  // decoding fault.
  auto none = json::parse("{}");
  EXPECT_EQ(json::decode_argument<CaptureSource>(*none->as_object(), "video", "platform_choice").error(),
            "invalid args `video` for command `platform_choice`: command platform_choice missing required "
            "key video");
}

TEST(CaptureSource, DebugText) {
  // A missing region prints as none; a present one is spelled out in full, with its sign where x
  // is negative.
  EXPECT_EQ(CaptureSource(CaptureSource::Screen{1, {}}).debug(), "Screen(display=1, region=none)");
  EXPECT_EQ(CaptureSource(CaptureSource::Screen{0, Region{-1, 2, 3, 4}}).debug(),
            "Screen(display=0, region=Region(x=-1, y=2, width=3, height=4))");
  EXPECT_EQ(CaptureSource(CaptureSource::Window{77}).debug(), "Window(handle=77)");
  EXPECT_EQ(CaptureSource(CaptureSource::PipeWire{5, 9}).debug(), "PipeWire(node_id=5, fd=9)");
  EXPECT_EQ(CaptureSource(CaptureSource::Test{}).debug(), "Test");
}

}  // namespace
}  // namespace lumora::media
