/*
 * Pins the JSON form of the session's configuration, status and events, character for character,
 * so that a change in key order, key spelling, null handling or error wording fails a test.
 * Configuration text is put together by one helper and parsed and decoded by another, then
 * compared either as an error message or as the text written back. Status is only checked as
 * written, while events go both ways. The device name tests change environment variables of the
 * whole process, so they set or clear both variables before each reading.
 */
#include "lumora/session/records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumora::session {
namespace {

// Serves both as input and as expected output, so its key order and explicit nulls must match what
// the writer produces. It also has to equal the default stream settings, because the test of
// `SessionConfig::defaults()` compares against it.
constexpr std::string_view kStream =
    R"({"video":{"kind":"screen","display":0},"audio":{"kind":"none"},"width":null,"height":null,)"
    R"("fps":60,"bitrate_kbps":8000,"timecode_overlay":false,"show_cursor":true,"stun_server":null,)"
    R"("ice_servers":[],"encoder":null,"playout":"work"})";

// Both arguments are raw JSON pasted in unescaped. `mode` may therefore be any JSON value, such as
// the bare string `"lan"` in one error case, and a non-empty `rest` must begin with its own comma
// because it lands right after the device name.
std::string config_text(std::string_view mode, std::string_view rest = "") {
  return fmt::format(R"({{"mode":{},"stream":{},"device_name":"Desk"{}}})", mode, kStream, rest);
}

// Parsing and decoding are separate steps: the text must be valid JSON, and the returned error is
// about the shape of the configuration, not about syntax.
json::Expected<SessionConfig> read_config(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return json::decode<SessionConfig>(*value, json::kInterface);
}

TEST(SessionConfig, ReadingTable) {
  constexpr std::string_view lan = R"({"mode":"lan","port":8443,"tls":true})";
  struct Case {
    std::string text;
    std::string result;  // "ok" or the reader's message
  };
  // Unknown keys are accepted, both inside the mode and at the top level. With several fields
  // absent the message names just one: `{"mode":"lan"}` lacks both port and tls and reports
  // `port`. Ports must fit 16 bits, so 65535 passes while 70000 and -1 are refused, and a quoted
  // "8443" is not converted to a number. A stream holding only a badly typed `fps` reports that
  // type, not the fields it lacks.
  const Case cases[] = {
      {config_text(lan), "ok"},
      {config_text(R"({"mode":"lan","port":0,"tls":false,"static_dir":null,"extra":[1]})", R"(,"more":{})"),
       "ok"},
      {config_text(R"({"mode":"server","url":"wss://x/ws"})"), "ok"},
      {config_text(lan, R"(,"tv":null,"tv_keystore":null,"es_stream_port":65535,"es_stream_tls":false)"),
       "ok"},
      {config_text(R"({"mode":"lan","port":8443})"), "missing field `tls`"},
      {config_text(R"({"mode":"lan"})"), "missing field `port`"},
      {config_text(R"({"mode":"lan","tls":true})"), "missing field `port`"},
      {config_text(R"({"mode":"server"})"), "missing field `url`"},
      {config_text(R"({"port":8443,"tls":true})"), "missing field `mode`"},
      {config_text(R"({"mode":"LAN","port":8443,"tls":true})"),
       "unknown variant `LAN`, expected `lan` or `server`"},
      {config_text(R"({"mode":1})"), "invalid type: integer `1`, expected variant identifier"},
      {config_text(R"("lan")"), R"(invalid type: string "lan", expected internally tagged enum Mode)"},
      {config_text(R"({"mode":"lan","port":"8443","tls":true})"),
       R"(invalid type: string "8443", expected u16)"},
      {config_text(R"({"mode":"lan","port":70000,"tls":true})"),
       "invalid value: integer `70000`, expected u16"},
      {config_text(R"({"mode":"lan","port":8443,"tls":1})"), "invalid type: integer `1`, expected a boolean"},
      {config_text(R"({"mode":"server","url":"ws://x","room":7})"),
       "invalid type: integer `7`, expected a string"},
      {config_text(lan, R"(,"es_stream_port":70000)"), "invalid value: integer `70000`, expected u16"},
      {config_text(lan, R"(,"es_stream_port":-1)"), "invalid value: integer `-1`, expected u16"},
      {config_text(lan, R"(,"es_stream_tls":"yes")"), R"(invalid type: string "yes", expected a boolean)"},
      {config_text(lan, R"(,"tv_keystore":5)"), "invalid type: integer `5`, expected a string"},
      {config_text(lan, R"(,"tv":{"id":"a"})"), "missing field `host`"},
      {fmt::format(R"({{"stream":{},"device_name":"x"}})", kStream), "missing field `mode`"},
      {fmt::format(R"({{"mode":{},"device_name":"x"}})", lan), "missing field `stream`"},
      {fmt::format(R"({{"mode":{},"stream":{}}})", lan, kStream), "missing field `device_name`"},
      {fmt::format(R"({{"mode":{},"stream":{},"device_name":null}})", lan, kStream),
       "invalid type: null, expected a string"},
      {fmt::format(R"({{"mode":{},"stream":{{"fps":"x"}},"device_name":"d"}})", lan),
       R"(invalid type: string "x", expected u32)"},
      {"[]", "invalid length 0, expected struct SessionConfig with 7 elements"},
      {"\"x\"", R"(invalid type: string "x", expected struct SessionConfig)"},
  };
  for (const Case& c : cases) {
    auto r = read_config(c.text);
    // Folding success into the string "ok" lets one comparison cover both outcomes, and a failure
    // prints the text that caused it.
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.result) << c.text;
  }
}

TEST(SessionConfig, MissingOptionalKeysTakeTheirDefaultsAndStayOutWhenWritten) {
  auto config = read_config(config_text(R"({"mode":"lan","port":8443,"tls":true})"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_FALSE(config->tv);
  EXPECT_FALSE(config->tv_keystore);
  EXPECT_EQ(config->es_stream_port, 8444);
  EXPECT_TRUE(config->es_stream_tls);
  // Absent optionals are not all written alike: `tv` and `tv_keystore` disappear from the output,
  // while `static_dir` inside the mode appears as null. The two es-stream settings are written
  // even though the input left them to their defaults.
  EXPECT_EQ(json::to_json(*config), config_text(R"({"mode":"lan","port":8443,"tls":true,"static_dir":null})",
                                                R"(,"es_stream_port":8444,"es_stream_tls":true)"));

  auto server = read_config(config_text(R"({"mode":"server","url":"ws://10.0.0.1:9000/ws"})"));
  ASSERT_TRUE(server);
  EXPECT_EQ(json::to_json(server->mode),
            R"({"mode":"server","url":"ws://10.0.0.1:9000/ws","fingerprint_sha256":null,"room":null})");

  // `es_stream_tls` is left out here on purpose: the written text must still contain it as true,
  // next to the port 9 that was given.
  auto full = read_config(config_text(
      R"({"mode":"lan","port":1,"tls":false,"static_dir":"/srv/rx"})",
      R"(,"tv":{"id":"tv-1","host":"10.0.0.9","paired":false},"tv_keystore":"/tmp/tv.json","es_stream_port":9)"));
  ASSERT_TRUE(full);
  EXPECT_EQ(
      json::to_json(*full),
      config_text(R"({"mode":"lan","port":1,"tls":false,"static_dir":"/srv/rx"})",
                  R"(,"tv":{"id":"tv-1","host":"10.0.0.9","paired":false},"tv_keystore":"/tmp/tv.json",)"
                  R"("es_stream_port":9,"es_stream_tls":true)"));
  // The second reading sees `es_stream_tls` spelled out where the first filled it in, and both
  // must give equal configurations.
  EXPECT_EQ(read_config(json::to_json(*full)), full);
}

// COMPUTERNAME takes precedence over HOSTNAME. An empty value counts as set, so an empty
// COMPUTERNAME gives "Lumora PC" even when HOSTNAME is "kitchen-pc". A value that is not valid
// UTF-8, such as one with the byte 0xff, is passed over as if unset, and the next variable is
// tried.
TEST(SessionConfig, DefaultsAndTheDeviceNameRule) {
  struct Case {
    const char* computername;  // nullptr: unset
    const char* hostname;
    const char* expected;
  };
  const Case cases[] = {
      {"Office", "ignored", "Office"},     {nullptr, "kitchen-pc", "kitchen-pc"},
      {"", "kitchen-pc", "Lumora PC"},     {nullptr, "", "Lumora PC"},
      {nullptr, nullptr, "Lumora PC"},     {"bad\xff", "kitchen-pc", "kitchen-pc"},
      {"bad\xff", "bad\xfe", "Lumora PC"},
  };
  for (const Case& c : cases) {
    for (auto [name, value] :
         {std::pair{"COMPUTERNAME", c.computername}, std::pair{"HOSTNAME", c.hostname}}) {
      // Null has to go to `unsetenv`, since `setenv` needs a string, and an empty string would
      // create a variable that is set but empty, which is a different case in the table.
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    EXPECT_EQ(SessionConfig::defaults().device_name, c.expected);
  }
  unsetenv("COMPUTERNAME");
  // The name must be "Desk" because `config_text` writes that device name into the expected text.
  // COMPUTERNAME is cleared first so that the result does not depend on the last row of the table.
  setenv("HOSTNAME", "Desk", 1);
  EXPECT_EQ(json::to_json(SessionConfig::defaults()),
            config_text(R"({"mode":"lan","port":8443,"tls":true,"static_dir":null})",
                        R"(,"es_stream_port":8444,"es_stream_tls":true)"));
  unsetenv("HOSTNAME");
}

TEST(Status, EveryKeyIsWritten) {
  // Unlike the optional `tv` of the configuration, values that are absent here are written as
  // null, and empty lists and strings are kept, so a reader finds the same keys in a fresh status
  // as in a busy one.
  EXPECT_EQ(json::to_json(Status{}),
            R"({"signaling":"starting","ws_urls":[],"receiver_urls":[],"tls_fingerprint":null,"room":null,)"
            R"("pair_code":null,"peer_id":null,"peers":[],"receiver":null,"streaming":false,)"
            R"("connection_state":"","stream":null,"tv_stats":null,)"
            R"("tv":{"connected":false,"capabilities":{"volume":false,"mute":false,"standby":false,)"
            R"("input":false,"launch":false,"key":false,"pointer":false,"text":false},)"
            R"("receiver_launched":false},"last_error":null,"session_id":0})");
}

TEST(SessionEvent, EveryVariantRoundTrips) {
  using protocol::Platform;
  const Uuid id = *Uuid::parse("0b8a8d3e-5b8e-4a52-9a3e-2f6a1c9d7e11");
  protocol::HelloPayload hello{
      .platform = Platform::webos,
      .os_version = "6",
      .app_version = "1.0",
      .capabilities = {.transports = {protocol::Transport::webrtc}, .codecs = {protocol::VideoCodec::h264}}};
  struct Case {
    SessionEvent event;
    std::string text;
  };
  // Rows must follow the order of the variant's alternatives, because the loop compares each row's
  // position with the event's index. Event tags use hyphens and the events' own keys use
  // underscores, while the nested peer, hello and TV statistics payloads use camel case. The
  // hello's unset device name and frame-rate limit are left out, whereas the unset pair code of
  // `registered` is written as null.
  const Case cases[] = {
      {event::Signaling{"connected"}, R"({"event":"signaling","state":"connected"})"},
      {event::Registered{"123456", std::nullopt, id.to_string()},
       R"({"event":"registered","room":"123456","pair_code":null,"peer_id":"0b8a8d3e-5b8e-4a52-9a3e-2f6a1c9d7e11"})"},
      {event::Peers{{protocol::PeerInfo{.peer_id = id, .role = protocol::Role::tv, .device_name = "TV"}}},
       R"({"event":"peers","peers":[{"peerId":"0b8a8d3e-5b8e-4a52-9a3e-2f6a1c9d7e11","role":"tv","deviceName":"TV"}]})"},
      {event::Hello{hello},
       R"({"event":"hello","hello":{"platform":"webos","osVersion":"6","appVersion":"1.0",)"
       R"("capabilities":{"transports":["webrtc"],"codecs":["h264"],"control":[]}}})"},
      {event::StreamStarted{"x264enc", false},
       R"({"event":"stream-started","encoder":"x264enc","hardware":false})"},
      {event::ConnectionState{"connected"}, R"({"event":"connection-state","state":"connected"})"},
      {event::Stats{media::StreamStats{.encoder = "x264enc", .frames_encoded = 3}},
       R"({"event":"stats","stream":{"encoder":"x264enc","hardware_encoder":false,"frames_encoded":3,)"
       R"("bytes_encoded":0,"fps":0.0,"bitrate_kbps":0.0,"process_cpu_pct":0.0,"process_cpu_pct_total":0.0,)"
       R"("uptime_secs":0.0,"connection_state":"","keyframes_requested":0}})"},
      {event::TvStats{protocol::StatsPayload{.rtt_ms = 4.5, .decoder = "hw"}},
       R"({"event":"tv-stats","stats":{"rttMs":4.5,"bitrateKbps":0.0,"lossPct":0.0,"fps":0.0,"decoder":"hw"}})"},
      {event::TvConnected{tv::TvDevice{.id = "tv", .host = "10.0.0.9"}, tv::TvCapabilities{.volume = true}},
       R"({"event":"tv-connected","device":{"id":"tv","host":"10.0.0.9","paired":false},"capabilities":)"
       R"({"volume":true,"mute":false,"standby":false,"input":false,"launch":false,"key":false,"pointer":false,)"
       R"("text":false}})"},
      {event::TvReceiverLaunched{"10.0.0.2", 8443, "4321"},
       R"({"event":"tv-receiver-launched","host":"10.0.0.2","port":8443,"room":"4321"})"},
      {event::TvControlAck{id, protocol::ControlStatus::unsupported},
       R"({"event":"tv-control-ack","request_id":"0b8a8d3e-5b8e-4a52-9a3e-2f6a1c9d7e11","status":"unsupported"})"},
      {event::StreamStopped{"session-stop"}, R"({"event":"stream-stopped","reason":"session-stop"})"},
      {event::Error{"signaling: boom"}, R"({"event":"error","message":"signaling: boom"})"},
      {event::Stopped{}, R"({"event":"stopped"})"},
  };
  // Together with the index check below, this proves that each alternative has exactly one row.
  // Adding an event type fails here until a row for it is added at the matching position.
  ASSERT_EQ(std::size(cases), std::variant_size_v<SessionEvent>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.event.index(), i);
    EXPECT_EQ(json::to_json(c.event), c.text);
    auto back = json::decode<SessionEvent>(*json::parse(c.text));
    // Stops the test before `back` is dereferenced when decoding failed, and shows the reader's
    // message.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.event) << c.text;
  }
  // The name must be the same text as the "event" tag in the JSON, and it depends on the type
  // alone, so an event with default contents is enough.
  EXPECT_EQ(event_name(event::TvReceiverLaunched{}), "tv-receiver-launched");
}

}  // namespace
}  // namespace lumora::session
