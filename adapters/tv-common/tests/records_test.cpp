/*
 * Pins down how the TV records are written and read as JSON and which connection settings they
 * lead to. The writing tests compare whole strings, so key order and left-out keys are part of
 * what is fixed; the reading tests compare exact error messages. The settings tests pass a
 * TvDevice through ssap_config() and, separately, fill an SsapConfig by hand to check url().
 */
#include "lumora/tv/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace lumora::tv {
namespace {

using namespace std::chrono_literals;

// A JSON text and what reading it as a TvDevice gives: "ok" or the reader's message.
struct ReadCase {
  std::string_view text;
  std::string_view result;
};

template <class T>
std::string read_result(std::string_view text, const json::Mode& mode) {
  auto r = json::decode_text<T>(text, mode);
  // `message` carries no position; to_string() adds the line and column, so the tables can do
  // without them.
  return r ? "ok" : r.error().message;
}

TEST(TvDevice, WritesPresentKeysInFieldOrderAndLeavesAbsentOnesOut) {
  // `paired` is not optional and is written even when false, while the unset description, port and
  // tls leave no key behind.
  EXPECT_EQ(json::to_json(TvDevice{.id = "uuid:a", .host = "10.0.0.5"}),
            R"({"id":"uuid:a","host":"10.0.0.5","paired":false})");
  // An optional that holds false is still present: `tls` appears here as false, where an empty one
  // would be left out.
  EXPECT_EQ(
      json::to_json(TvDevice{.id = "tv",
                             .host = "fe80::1",
                             .description = "WebOS/4.1",
                             .port = 3002,
                             .tls = false,
                             .paired = true}),
      R"({"id":"tv","host":"fe80::1","description":"WebOS/4.1","port":3002,"tls":false,"paired":true})");
  EXPECT_EQ(json::to_json(TvDevice{.id = "x", .host = "h", .tls = true}),
            R"({"id":"x","host":"h","tls":true,"paired":false})");
}

TEST(TvDevice, ReadsObjectsAndTheSixElementArray) {
  // Optional fields may be missing or null, but `paired` must be there and must not be null. 65535
  // is the largest port that fits, so 70000 and -1 are out of range. The array form goes by
  // position and needs all six elements, with null for an absent optional; five are refused even
  // though the sixth is just a flag.
  const ReadCase cases[] = {
      {R"({"id":"a","host":"h","paired":true})", "ok"},
      {R"({"paired":false,"zzz":[1,{}],"host":"h","id":"a","extra":null})", "ok"},
      {R"({"id":"a","host":"h","paired":true,"description":null,"port":null,"tls":null})", "ok"},
      {R"({"id":"a","host":"h","port":65535,"paired":true})", "ok"},
      {R"(["a","h","d",3000,false,true])", "ok"},
      {R"(["a","h",null,null,null,true])", "ok"},
      {R"({"id":"a","host":"h"})", "missing field `paired`"},
      {R"({"host":"h","paired":true})", "missing field `id`"},
      {R"({"id":"a","paired":true})", "missing field `host`"},
      {R"({"id":"a","id":"b","host":"h","paired":true})", "duplicate field `id`"},
      {R"({"id":"a","host":"h","paired":true,"port":1,"port":2})", "duplicate field `port`"},
      {R"({"id":"a","host":"h","paired":true,"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":"a","host":"h","paired":true,"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","host":"h","paired":true,"port":"3001"})", "invalid type: string \"3001\", expected u16"},
      {R"({"id":"a","host":"h","paired":true,"tls":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"a","host":"h","paired":null})", "invalid type: null, expected a boolean"},
      {R"({"id":5,"host":"h","paired":true})", "invalid type: integer `5`, expected a string"},
      {R"(["a","h",null,null,null])", "invalid length 5, expected struct TvDevice with 6 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct TvDevice"},
      {"null", "invalid type: null, expected struct TvDevice"},
      {"3001", "invalid type: integer `3001`, expected struct TvDevice"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_result<TvDevice>(c.text, json::kText), c.result) << c.text;
  // Handed over by the interface as a tree: the same lenient reading of unknown keys.
  for (const auto& c : cases) {
    // The message about a repeated key is expected from the text reader only, so those rows are
    // not tried on a tree.
    if (c.result.starts_with("duplicate")) continue;
    auto v = json::parse(c.text);
    // Even the refused rows are well-formed JSON, so parsing must succeed and the error has to
    // come from decoding.
    ASSERT_TRUE(v) << c.text;
    auto r = json::decode<TvDevice>(*v, json::kInterface);
    EXPECT_EQ(r ? "ok" : r.error().message, c.result) << c.text;
  }
  // A seventh element is refused, not ignored as an unknown key would be, and the message differs
  // from the one for an array that is too short.
  auto long_array = json::parse(R"(["a","h",null,null,null,true,1])");
  EXPECT_EQ(json::decode<TvDevice>(*long_array, json::kInterface).error().message,
            "invalid length 7, expected fewer elements in array");
}

TEST(TvDevice, ReadingKeepsEveryFieldAndDropsUnknownKeys) {
  // The array has no keys, so this shows that each position reaches its own field: the fourth is
  // the port, the fifth `tls`, the sixth `paired`.
  auto d = json::decode_text<TvDevice>(R"(["uuid:a","fe80::1","LG WebOS",3002,false,true])");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (TvDevice{.id = "uuid:a",
                          .host = "fe80::1",
                          .description = "LG WebOS",
                          .port = 3002,
                          .tls = false,
                          .paired = true}));

  // The unknown `mac` is dropped for good, and a null port reads as absent: writing the record
  // again brings back neither.
  auto e = json::decode_text<TvDevice>(R"({"id":"a","host":"h","paired":true,"mac":"aa","port":null})");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (TvDevice{.id = "a", .host = "h", .paired = true}));
  EXPECT_EQ(json::to_json(*e), R"({"id":"a","host":"h","paired":true})");

  auto missing = json::decode_text<TvDevice>("{\"id\":\"a\",\n\"host\":\"h\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `paired` at line 2 column 11");
}

TEST(TvDevice, SsapConfigFollowsTlsUnlessThePortIsGiven) {
  struct Case {
    std::optional<std::uint16_t> port;
    std::optional<bool> tls;
    std::uint16_t want_port;
    bool want_secure;
  };
  // With neither value given the defaults hold: 3001 and secure. `tls` false alone gives 3000, but
  // with port 3001 the 3000 is set first and then overwritten. The port never decides security, so
  // 3000 with `tls` true stays secure, and 0 counts as a given port.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3001, true},
      {std::nullopt, false, 3000, false},
      {std::nullopt, true, 3001, true},
      {3001, false, 3001, false},
      {3002, std::nullopt, 3002, true},
      {3000, true, 3000, true},
      {0, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    const TvDevice d{.id = "x", .host = "192.168.1.20", .port = c.port, .tls = c.tls};
    const SsapConfig s = d.ssap_config();
    // Adds the device as JSON to a failure message, which would otherwise not tell which row was
    // being checked.
    SCOPED_TRACE(json::to_json(d));
    EXPECT_EQ(s.port, c.want_port);
    EXPECT_EQ(s.secure, c.want_secure);
    EXPECT_EQ(s.host, "192.168.1.20");
    // ssap_config() does not touch the fingerprint or the timeouts, so these must still be the
    // SsapConfig defaults.
    EXPECT_FALSE(s.fingerprint);
    EXPECT_EQ(s.request_timeout, 5s);
    EXPECT_EQ(s.pairing_timeout, 60s);
  }
}

TEST(SsapConfig, UrlBracketsBareIpv6Literals) {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the one before the port. `[fe80::1]` has them already and must not get a second pair.
  const struct {
    std::string host;
    bool secure;
    std::uint16_t port;
    std::string_view url;
  } cases[] = {
      {"192.168.1.20", true, 3001, "wss://192.168.1.20:3001"},
      {"lgtv.local", false, 3000, "ws://lgtv.local:3000"},
      {"fe80::1", true, 3001, "wss://[fe80::1]:3001"},
      {"[fe80::1]", false, 3000, "ws://[fe80::1]:3000"},
  };
  for (const auto& c : cases) {
    SsapConfig s;
    s.host = c.host;
    s.secure = c.secure;
    s.port = c.port;
    EXPECT_EQ(s.url(), c.url);
  }
}

TEST(TvCapabilities, WritesAllEightFlagsInOrder) {
  EXPECT_EQ(json::to_json(TvCapabilities{}),
            R"({"volume":false,"mute":false,"standby":false,"input":false,"launch":false,"key":false,)"
            R"("pointer":false,"text":false})");
  // The flags not named here, `input`, `key` and `pointer`, stay false, so the expected texts hold
  // a mix of both values.
  const TvCapabilities probed{.volume = true, .mute = true, .standby = true, .launch = true, .text = true};
  EXPECT_EQ(json::to_json(probed),
            R"({"volume":true,"mute":true,"standby":true,"input":false,"launch":true,"key":false,)"
            R"("pointer":false,"text":true})");
  EXPECT_EQ(json::decode_text<TvCapabilities>(json::to_json(probed)), probed);
  // This is the layout debug() builds; the doubled braces in its format string come out as single
  // ones.
  EXPECT_EQ(
      fmt::format("{}", probed),
      "TvCapabilities { volume: true, mute: true, standby: true, input: false, launch: true, key: false, "
      "pointer: false, text: true }");
}

TEST(TvStatus, LeavesDeviceAndErrorOutWhenAbsent) {
  // `connected`, `capabilities` and `receiver_launched` are written even at their defaults, while
  // an absent device or error has no key at all, not a null.
  EXPECT_EQ(json::to_json(TvStatus{}),
            R"({"connected":false,"capabilities":{"volume":false,"mute":false,"standby":false,"input":false,)"
            R"("launch":false,"key":false,"pointer":false,"text":false},"receiver_launched":false})");
  const TvStatus s{.connected = true,
                   .device = TvDevice{.id = "uuid:a", .host = "10.0.0.5", .paired = true},
                   .capabilities = {.standby = true},
                   .receiver_launched = true,
                   .last_error = "нет ответа за 5s"};
  const std::string text = json::to_json(s);
  EXPECT_EQ(
      text,
      R"({"connected":true,"device":{"id":"uuid:a","host":"10.0.0.5","paired":true},)"
      R"("capabilities":{"volume":false,"mute":false,"standby":true,"input":false,"launch":false,)"
      R"("key":false,"pointer":false,"text":false},"receiver_launched":true,"last_error":"нет ответа за 5s"})");
  // Reading the text back must give an equal record, including the nested device and the error
  // text.
  EXPECT_EQ(json::decode_text<TvStatus>(text), s);
}

}  // namespace
}  // namespace lumora::tv
