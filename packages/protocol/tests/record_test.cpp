/*
 * Checks how C++ records are read from JSON, written back and refused, down to the exact error
 * text. Small sample types each pair with a describe overload, chosen by its Tag argument, that
 * lists the fields in order; TestSource alone has none. Most tests send a text through parse and
 * then decode, using fault to get the error message or read_ok to get the value, while decode_text
 * goes straight from text to record and adds positions. The mode passed along decides whether
 * unknown or repeated keys are refused and how some errors are worded.
 */
#include "lumora/protocol/record.hpp"

#include <gtest/gtest.h>

#include "lumora/protocol/enums.hpp"

namespace lumora::json {
namespace {

using protocol::ControlCmd;
using protocol::Platform;
using protocol::Transport;

struct Offer {
  std::string sdp;
  friend bool operator==(const Offer&, const Offer&) = default;
};
// The name given here is what error texts show, so a fault reads "struct OfferPayload" and not
// "struct Offer".
constexpr auto describe(Tag<Offer>) { return record<Offer>("OfferPayload", field("sdp", &Offer::sdp)); }

// The initialiser of a does not make the field optional: without or_default in the description, a
// missing key is still an error.
struct Pair {
  std::uint16_t a = 0;
  std::string b;
  friend bool operator==(const Pair&, const Pair&) = default;
};
constexpr auto describe(Tag<Pair>) {
  return record<Pair>("Pair", field("a", &Pair::a), field("b", &Pair::b));
}

// Covers the edge of a record with no fields, which reads from {} or [] and is written as {}.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
constexpr auto describe(Tag<Empty>) { return record<Empty>("Empty"); }

// Brings together an enum, a UUID and an optional field that accepts any JSON value.
struct Control {
  ControlCmd cmd{};
  Uuid request_id;
  std::optional<Value> args;
  friend bool operator==(const Control&, const Control&) = default;
};
constexpr auto describe(Tag<Control>) {
  return record<Control>("ControlPayload", field("cmd", &Control::cmd),
                         field("requestId", &Control::request_id), field("args", &Control::args));
}

// The optional platforms field stands between two required ones on purpose: the array form test
// needs an optional place in the middle.
struct Caps {
  std::vector<Transport> transports;
  std::optional<std::vector<Platform>> platforms;
  std::vector<std::uint16_t> ports;
  std::optional<std::uint64_t> max_width;
  friend bool operator==(const Caps&, const Caps&) = default;
};
// The order of the fields here is the order of writing and also the position of each in the array
// form.
constexpr auto describe(Tag<Caps>) {
  return record<Caps>("Capabilities", field("transports", &Caps::transports),
                      field("platforms", &Caps::platforms), field("ports", &Caps::ports),
                      field("maxWidth", &Caps::max_width));
}

struct Hello {
  Platform platform{};
  std::optional<std::string> device_name;
  Caps capabilities;
  double rtt = 0;
  bool on = false;
  std::int32_t offset = 0;
  friend bool operator==(const Hello&, const Hello&) = default;
};
// A field marked or_default may be missing on input but is still written, whereas an empty
// optional is left out of the output. The platform, capabilities and rttMs fields stay required.
constexpr auto describe(Tag<Hello>) {
  return record<Hello>("HelloPayload", field("platform", &Hello::platform),
                       field("deviceName", &Hello::device_name), field("capabilities", &Hello::capabilities),
                       field("rttMs", &Hello::rtt), field("on", &Hello::on).or_default(),
                       field("offset", &Hello::offset).or_default());
}

// A JSON text and what reading it gives: "ok" or the error text.
struct Case {
  std::string_view text;
  std::string_view error;
};

// Returns "ok", the decode error, or a parse error prefixed with "syntax: ", so a badly written
// test text cannot pass for a decode fault.
template <class T>
std::string fault(std::string_view text, const Mode& mode = kWire) {
  auto v = parse(text);
  if (!v) return "syntax: " + v.error().to_string();
  auto r = decode<T>(*v, mode);
  if (r) return "ok";
  // decode works on a parsed tree that no longer knows its source text, so its errors must carry
  // no position.
  EXPECT_FALSE(r.error().position) << text;
  return r.error().message;
}

// A decode failure is recorded and yields T{}, so the checks after the call still run. T must
// therefore be default constructible.
template <class T>
T read_ok(std::string_view text, const Mode& mode = kWire) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  auto r = decode<T>(*v, mode);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : T{};
}

// Leaves out deviceName, on and offset, repeats a transport to show that lists keep duplicates,
// and gives rttMs as an integer although the member is a double.
constexpr std::string_view kHello =
    R"({"platform":"tizen","capabilities":{"transports":["webrtc","es-stream","webrtc"],"ports":[1,2]},"rttMs":3})";

TEST(Record, ReadsTheObjectFormAndWritesFieldsInDeclarationOrder) {
  Hello h = read_ok<Hello>(kHello);
  EXPECT_EQ(h.platform, Platform::tizen);
  EXPECT_FALSE(h.device_name);
  EXPECT_EQ(h.capabilities.transports,
            (std::vector{Transport::webrtc, Transport::es_stream, Transport::webrtc}));
  EXPECT_EQ(h.rtt, 3.0);
  // The integer 3 comes back as 3.0 because the member is a double. The missing on and offset
  // appear with their defaults, while deviceName stays out.
  EXPECT_EQ(
      to_json(h),
      R"({"platform":"tizen","capabilities":{"transports":["webrtc","es-stream","webrtc"],"ports":[1,2]},)"
      R"("rttMs":3.0,"on":false,"offset":0})");
  EXPECT_EQ(read_ok<Hello>(to_json(h)), h);

  // A null optional is absent and stays out when written back.
  Hello n =
      read_ok<Hello>(R"({"platform":"webos","deviceName":null,"capabilities":{"transports":[],"ports":[],)"
                     R"("platforms":null,"maxWidth":null},"rttMs":1.5,"offset":-7,"on":true})");
  EXPECT_FALSE(n.device_name);
  EXPECT_FALSE(n.capabilities.platforms);
  EXPECT_EQ(n.offset, -7);
  // The input had offset before on; the output follows the description instead.
  EXPECT_EQ(to_json(n),
            R"({"platform":"webos","capabilities":{"transports":[],"ports":[]},"rttMs":1.5,"on":true,)"
            R"("offset":-7})");
  EXPECT_EQ(to_json(Empty{}), "{}");
}

TEST(Record, FieldValuesFollowTheirTypesRules) {
  // Separates two kinds of fault: 65536 is an integer out of range, so the value is invalid, but
  // 1.0 and 1e3 have the wrong type even though they are whole. 18446744073709551616 is 2^64, one
  // past the largest u64, so it is parsed as a floating point number and reported in rounded form.
  const Case cases[] = {
      {R"({"a":65535,"b":""})", "ok"},
      {R"({"a":65536,"b":""})", "invalid value: integer `65536`, expected u16"},
      {R"({"a":-1,"b":""})", "invalid value: integer `-1`, expected u16"},
      {R"({"a":1.0,"b":""})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"a":1e3,"b":""})", "invalid type: floating point `1000.0`, expected u16"},
      {R"({"a":18446744073709551616,"b":""})",
       "invalid type: floating point `18446744073709552000.0`, expected u16"},
      {R"({"a":"1","b":""})", "invalid type: string \"1\", expected u16"},
      {R"({"a":true,"b":""})", "invalid type: boolean `true`, expected u16"},
      {R"({"a":null,"b":""})", "invalid type: null, expected u16"},
      {R"({"a":[],"b":""})", "invalid type: sequence, expected u16"},
      {R"({"a":{},"b":""})", "invalid type: map, expected u16"},
      {R"({"a":1,"b":2})", "invalid type: integer `2`, expected a string"},
      {R"({"a":1,"b":"q\"\\\n"})", "ok"},
      {R"({"a":1,"b":null})", "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected struct Pair"},
      {"\"x\\u0001\"", "invalid type: string \"x\\u0001\", expected struct Pair"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Pair"},
      {"false", "invalid type: boolean `false`, expected struct Pair"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault<Pair>(c.text), c.error) << c.text;

  // Faults inside a list or a nested record surface with the inner message alone, without a path
  // to the field. The offset cases lie one step beyond each end of the i32 range.
  const Case hello[] = {
      {R"({"platform":"webos","capabilities":{"transports":["webrtc","ws"],"ports":[]},"rttMs":1})",
       "unknown variant `ws`, expected `webrtc` or `es-stream`"},
      {R"({"platform":"webos","capabilities":{"transports":"webrtc","ports":[]},"rttMs":1})",
       "invalid type: string \"webrtc\", expected a sequence"},
      {R"({"platform":"webos","capabilities":{"transports":[],"ports":[1,70000]},"rttMs":1})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"platform":"webos","capabilities":{"transports":[],"ports":[]},"rttMs":"1"})",
       "invalid type: string \"1\", expected f64"},
      {R"({"platform":"webos","capabilities":{"transports":[],"ports":[]},"rttMs":1,"on":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"platform":"webos","capabilities":{"transports":[],"ports":[]},"rttMs":1,"offset":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"platform":"webos","capabilities":{"transports":[],"ports":[]},"rttMs":1,"offset":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"platform":"webos","capabilities":{"transports":[],"ports":[],"maxWidth":-1},"rttMs":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"platform":"webos","capabilities":null,"rttMs":1})",
       "invalid type: null, expected struct Capabilities"},
  };
  for (const auto& c : hello) EXPECT_EQ(fault<Hello>(c.text), c.error) << c.text;
  // The largest u64 must arrive exactly, which it could not if it passed through a double. A
  // negative integer is also accepted for the double rttMs.
  EXPECT_EQ(read_ok<Hello>(R"({"platform":"webos","capabilities":{"transports":[],"ports":[],)"
                           R"("maxWidth":18446744073709551615},"rttMs":-2})")
                .capabilities.max_width,
            UINT64_MAX);
}

TEST(Record, TheFirstFaultInByteOrderDecidesThenTheFirstMissingField) {
  // An unknown key or bad value is reported as soon as it is met, and missing fields are looked
  // for afterwards in described order. So {"zz":1} complains about zz and not cmd, and swapping
  // the two bad-value cases' keys changes which fault is seen: "nope" comes first in one, and the
  // three-character UUID in the other.
  const Case cases[] = {
      {"{}", "missing field `cmd`"},
      {R"({"args":1})", "missing field `cmd`"},
      {R"({"cmd":"idr"})", "missing field `requestId`"},
      {R"({"zz":1})", "unknown field `zz`, expected one of `cmd`, `requestId`, `args`"},
      {R"({"Cmd":"idr","cmd":"idr"})", "unknown field `Cmd`, expected one of `cmd`, `requestId`, `args`"},
      {R"({"cmd":"nope","requestId":"bad"})",
       "unknown variant `nope`, expected one of `volume-set`, `volume-up`, `volume-down`, `mute`, `unmute`, "
       "`standby`, `input`, `launch`, `key`, `pointer`, `text`, `idr`"},
      {R"({"requestId":"bad","cmd":"idr"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format or 36 for hyphenated "
       "format, "
       "found 3"},
      {R"({"requestId":5,"cmd":"idr"})", "invalid type: integer `5`, expected a formatted UUID string"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault<Control>(c.text), c.error) << c.text;

  // The wording depends on the number of fields: one is named alone, two are joined by "or", three
  // or more use "one of", and none has its own text.
  EXPECT_EQ(fault<Offer>(R"({"sdp":"v=0","x":1})"), "unknown field `x`, expected `sdp`");
  EXPECT_EQ(fault<Pair>(R"({"c":1})"), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(fault<Empty>(R"({"c":1})"), "unknown field `c`, there are no fields");
}

TEST(Record, AnyValueFieldKeepsTheTree) {
  Control c = read_ok<Control>(
      R"({"cmd":"launch","requestId":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","args":{"z":[1,2.5],"a":"x"}})");
  EXPECT_EQ(c.cmd, ControlCmd::launch);
  // The untyped tree keeps 1 as an integer and 2.5 as a fraction, but its keys come out sorted, a
  // before z. The UUID was read in braces and capitals and is written in lower case with hyphens.
  EXPECT_EQ(
      to_json(c),
      R"({"cmd":"launch","requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","args":{"a":"x","z":[1,2.5]}})");
  // A null for the optional value means absent; it is not kept as a JSON null. The UUID without
  // hyphens is accepted too.
  EXPECT_FALSE(
      read_ok<Control>(R"({"cmd":"idr","requestId":"67e5504410b1426f9247bb680e5fe0c8","args":null})").args);
}

TEST(Record, ArrayFormTakesFieldsByPosition) {
  // A trailing optional field may be left off, yet the expected count of 3 still includes it.
  // Surplus elements are noticed only after the fields have been read, so the last case reports
  // the wrong type of its first element and not its length of 4.
  const Case cases[] = {
      {R"(["idr","67e5504410b1426f9247bb680e5fe0c8"])", "ok"},
      {R"(["idr","67e5504410b1426f9247bb680e5fe0c8",null])", "ok"},
      {R"(["idr","67e5504410b1426f9247bb680e5fe0c8",{"a":1}])", "ok"},
      {R"(["idr"])", "invalid length 1, expected struct ControlPayload with 3 elements"},
      {"[]", "invalid length 0, expected struct ControlPayload with 3 elements"},
      {R"(["idr","67e5504410b1426f9247bb680e5fe0c8",1,2])",
       "invalid length 4, expected 3 elements in sequence"},
      {R"([1,"67e5504410b1426f9247bb680e5fe0c8",1,2])", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault<Control>(c.text), c.error) << c.text;

  // The same surplus is worded differently in interface mode.
  EXPECT_EQ(fault<Control>(R"(["idr","67e5504410b1426f9247bb680e5fe0c8",1,2])", kInterface),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(fault<Offer>("[]"), "invalid length 0, expected struct OfferPayload with 1 element");
  EXPECT_EQ(fault<Offer>(R"(["a","b"])"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(fault<Empty>("[]"), "ok");
  EXPECT_EQ(fault<Empty>("[1]"), "invalid length 1, expected 0 elements in sequence");

  // An optional field in the middle keeps its place: a short array leaves it absent and then fails
  // for the next required one.
  EXPECT_EQ(fault<Caps>(R"([["webrtc"]])"), "invalid length 2, expected struct Capabilities with 4 elements");
  // The null holds the place of platforms, so [7] lands in ports. In the case above, the absent
  // platforms uses up index 1 and ports fails at index 2, which is why the error says length 2 for
  // an array of one element.
  Caps caps = read_ok<Caps>(R"([["webrtc"],null,[7]])");
  EXPECT_EQ(caps.ports, std::vector<std::uint16_t>{7});
  EXPECT_FALSE(caps.max_width);
  // Defaulted fields may be missing at the end, nested records take the array form too.
  Hello h = read_ok<Hello>(R"(["androidtv","tv",[[],["tizen"],[]],0.5])");
  // The inner array filled transports, platforms and ports by position and stopped before
  // maxWidth. The outer one stopped after rttMs, so on and offset took their defaults.
  EXPECT_EQ(h.device_name, "tv");
  EXPECT_EQ(h.capabilities.platforms, std::vector{Platform::tizen});
  EXPECT_FALSE(h.on);
}

struct Settings {
  std::uint16_t a = 0;
  std::vector<Offer> offers;
  friend bool operator==(const Settings&, const Settings&) = default;
};
// skip_unknown_keys applies to this record alone; the Offer records inside the list keep their own
// strict rule.
constexpr auto describe(Tag<Settings>) {
  return record<Settings>("Settings", field("a", &Settings::a),
                          field("offers", &Settings::offers).or_default())
      .skip_unknown_keys();
}

TEST(Record, LenientRecordsSkipUnknownKeysButNestedStrictOnesRefuseThem) {
  EXPECT_EQ(fault<Settings>(R"({"a":1,"B":2,"zz":{"deep":[1]}})"), "ok");
  // Skipping B does not end the reading: the bad value after it is still found.
  EXPECT_EQ(fault<Settings>(R"({"B":2,"a":"1"})"), "invalid type: string \"1\", expected u16");
  EXPECT_EQ(fault<Settings>(R"({"a":1,"offers":[{"sdp":"x"},{"sdp":"y","zz":0}]})"),
            "unknown field `zz`, expected `sdp`");
  // Leniency is about object keys. Surplus array elements are refused even here.
  EXPECT_EQ(fault<Settings>(R"([1,[],3])", kInterface), "invalid length 3, expected fewer elements in array");
  // A lenient mode makes every record skip them.
  EXPECT_EQ(fault<Settings>(R"({"a":1,"offers":[{"sdp":"y","zz":0}]})", kLenient), "ok");
  EXPECT_EQ(fault<Pair>(R"({"a":1,"b":"x","zz":0})", kLenient), "ok");
}

// Without a mode argument, decode_text refuses duplicates. Its errors carry a position because it
// still has the source text at hand.
TEST(Record, TextModeRefusesRepeatedKeysAndNamesThePosition) {
  auto ok = decode_text<Pair>(R"({"b":"x","a":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Pair{1, "x"}));

  // Columns count from 1. The repeated key is reported at column 20, where its value 2 stands; the
  // missing field at column 7, the closing brace; and the wrong type at column 8 of the second
  // line, the last letter of true.
  const Case cases[] = {
      {R"({"a":1,"b":"x","a":2})", "duplicate field `a` at line 1 column 20"},
      {R"({"a":1})", "missing field `b` at line 1 column 7"},
      {"{\"a\":1,\n\"b\":true}", "invalid type: boolean `true`, expected a string at line 2 column 8"},
      {R"({"a":1,"b":"x")", "EOF while parsing an object at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = decode_text<Pair>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // Without refusing duplicates the text is read like a wire value: the last occurrence wins.
  auto last = decode_text<Pair>(R"({"a":1,"b":"x","a":2})", kWire);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->a, 2);
}

TEST(Record, InterfaceArgumentsNameKeyAndCommand) {
  auto args = parse(R"({"control":{"cmd":"mute","requestId":"67e5504410b1426f9247bb680e5fe0c8"},"bad":[1]})");
  ASSERT_TRUE(args);
  // obj refers into the tree held by args, so args must outlive the decode_argument calls below.
  const Object& obj = *args->as_object();
  auto c = decode_argument<Control>(obj, "control", "send_control");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->cmd, ControlCmd::mute);
  // An absent key and a value that fails to decode share the same opening, which names the key and
  // the command; the detail after the colon tells them apart.
  EXPECT_EQ(decode_argument<Control>(obj, "video", "platform_choice").error(),
            "invalid args `video` for command `platform_choice`: command platform_choice missing required "
            "key video");
  EXPECT_EQ(decode_argument<Control>(obj, "bad", "tv_control").error(),
            "invalid args `bad` for command `tv_control`: invalid type: integer `1`, expected string or map");
}

// --- tagged unions ---

struct Region {
  std::int32_t x = 0;
  std::uint32_t width = 0;
  friend bool operator==(const Region&, const Region&) = default;
};
// Region ignores unknown keys by its own setting, separately from the Screen that contains it.
constexpr auto describe(Tag<Region>) {
  return record<Region>("Region", field("x", &Region::x), field("width", &Region::width)).skip_unknown_keys();
}
struct Screen {
  std::uint32_t display = 0;
  std::optional<Region> region;
  friend bool operator==(const Screen&, const Screen&) = default;
};
// variant_record changes how a fault names the type: "struct variant Source::Screen" in place of
// "struct ...".
constexpr auto describe(Tag<Screen>) {
  return variant_record<Screen>("Source::Screen", field("display", &Screen::display),
                                field("region", &Screen::region))
      .skip_unknown_keys();
}
// include_tree starts as true, and or_default keeps that initialiser, so a missing key gives true
// and not the false of an empty bool.
struct Process {
  std::uint32_t pid = 0;
  bool include_tree = true;
  friend bool operator==(const Process&, const Process&) = default;
};
constexpr auto describe(Tag<Process>) {
  return variant_record<Process>("Source::Process", field("pid", &Process::pid),
                                 field("include_tree", &Process::include_tree).or_default());
}
// Carries nothing beyond its tag and has no description of its own; other keys beside the tag are
// ignored.
struct TestSource {
  friend bool operator==(const TestSource&, const TestSource&) = default;
};
using Source = std::variant<Screen, Process, TestSource>;
// The tag names pair with the variant's alternatives by position: "screen" with Screen, "process"
// with Process, "test" with TestSource. Reordering one list without the other would give records
// the wrong tags.
constexpr auto describe(Tag<Source>) { return tagged<Source>("kind", "Source", "screen", "process", "test"); }

TEST(Tagged, TheTagPicksTheVariant) {
  EXPECT_EQ(read_ok<Source>(R"({"kind":"screen","display":1})", kInterface), Source(Screen{1, std::nullopt}));
  // In an object the tag may stand after the variant's own fields, so reading cannot depend on
  // meeting it first.
  EXPECT_EQ(read_ok<Source>(R"({"display":1,"region":null,"kind":"screen","zz":0})", kInterface),
            Source(Screen{1, std::nullopt}));
  // In an array the tag must be the first element, and the rest fill the variant's fields by
  // position: 2 goes to display and [-3,4] becomes the region.
  EXPECT_EQ(read_ok<Source>(R"(["screen",2,[-3,4]])", kInterface), Source(Screen{2, Region{-3, 4}}));
  EXPECT_EQ(read_ok<Source>(R"({"kind":"process","pid":9})", kInterface), Source(Process{9, true}));
  EXPECT_EQ(read_ok<Source>(R"(["process",9])", kInterface), Source(Process{9, true}));
  EXPECT_EQ(read_ok<Source>(R"({"kind":"test","display":1})", kInterface), Source(TestSource{}));

  // Tag names are case-sensitive, so "Screen" is unknown. An empty array counts as a missing tag,
  // while ["screen"] has its tag taken off first and is then reported as length 0.
  const Case cases[] = {
      {"[]", "missing field `kind`"},
      {R"({"display":1})", "missing field `kind`"},
      {R"({"kind":"Screen"})", "unknown variant `Screen`, expected one of `screen`, `process`, `test`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"process"})", "missing field `pid`"},
      {R"({"kind":"screen","display":1,"region":{"x":1}})", "missing field `width`"},
      {R"(["screen"])", "invalid length 0, expected struct variant Source::Screen with 2 elements"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Source"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault<Source>(c.text, kInterface), c.error) << c.text;
  // A strict variant refuses keys beside the tag that are not its fields.
  EXPECT_EQ(fault<Source>(R"({"kind":"process","pid":1,"zz":0})"),
            "unknown field `zz`, expected `pid` or `include_tree`");

  // The tag is written ahead of the variant's fields, and the empty region is left out as in a
  // plain record.
  EXPECT_EQ(to_json(Source(Screen{1, std::nullopt})), R"({"kind":"screen","display":1})");
  EXPECT_EQ(to_json(Source(Process{4, false})), R"({"kind":"process","pid":4,"include_tree":false})");
  EXPECT_EQ(to_json(Source(TestSource{})), R"({"kind":"test"})");
}

}  // namespace
}  // namespace lumora::json
