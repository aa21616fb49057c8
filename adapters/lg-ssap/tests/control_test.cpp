// The manager's receiver launch and remote-control commands against the fake TV: what reaches the
// TV (SSAP requests and pointer frames, exactly as written), the verdict of each command, the
// capability gate, and the warnings that carry the reasons the interface never sees.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumora/core/app.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/lg_ssap/manager.hpp"
#include "support.hpp"

namespace lumora::lg_ssap {
namespace {

using namespace std::chrono_literals;
using protocol::ControlCmd;
using protocol::ControlStatus;
using test::block_on;
using test::device_for;
using testing::FakeTv;
using testing::FakeTvOptions;
using testing::TempDir;
using testing::text_of;

// An SSAP request as the TV got it: its uri and its payload as compact JSON.
struct Request {
  std::string uri;
  std::string payload;
  friend bool operator==(const Request&, const Request&) = default;
};

std::ostream& operator<<(std::ostream& os, const Request& r) { return os << r.uri << " " << r.payload; }

std::vector<Request> requests_of(const std::vector<json::Value>& messages) {
  std::vector<Request> out;
  for (const auto& m : messages) {
    const json::Object* object = m.as_object();
    const json::Value* uri = object->find("uri");
    const json::Value* payload = object->find("payload");
    if (!uri || !uri->as_string()) continue;
    out.push_back({*uri->as_string(), payload ? json::to_string(*payload) : ""});
  }
  return out;
}

protocol::ControlPayload payload(ControlCmd cmd, std::optional<std::string_view> args = std::nullopt) {
  protocol::ControlPayload p{.cmd = cmd, .request_id = Uuid::new_v4()};
  if (args) {
    auto parsed = json::parse(*args);
    if (!parsed) throw std::runtime_error("bad args in test: " + std::string(*args));
    p.args = std::move(*parsed);
  }
  return p;
}

// The reasons of the failed commands, as the warnings carry them.
std::vector<std::string> warnings(const log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level != log::Level::warn || r.message != "команда SSAP не выполнена") continue;
    for (const auto& f : r.fields)
      if (f.key == "error") out.push_back(f.value);
  }
  return out;
}

// A fake TV and a manager (connected to it unless told otherwise), and what the TV got since the
// last look.
class TvUnderTest {
 public:
  explicit TvUnderTest(std::string scenario = "{}", bool connect = true)
      : tv(FakeTvOptions{.scenario = std::move(scenario)}) {
    if (!connect) return;
    auto caps = block_on(manager.connect(device_for(tv)));
    if (!caps) throw std::runtime_error("the fake TV did not connect: " + caps.error().to_string());
    seen_requests = tv.received().size();
  }
  ~TvUnderTest() { block_on(manager.disconnect()); }

  // The SSAP requests the TV got since the last call.
  std::vector<Request> new_requests() {
    auto all = tv.received();
    std::vector<json::Value> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_requests), all.end());
    seen_requests = all.size();
    return requests_of(fresh);
  }

  // The pointer frames the TV got since the last call: a marker frame of our own is sent behind
  // them and awaited, so a frame that was never sent cannot be missed by waiting too little.
  std::vector<std::string> new_frames() {
    auto socket = block_on(manager.pointer());
    if (!socket) return {"<no pointer socket: " + socket.error().message() + ">"};
    const std::string marker = fmt::format("type:move\ndx:{}\ndy:0\ndown:0\n\n", 1'000'000 + ++markers);
    if (!block_on((*socket)->send(marker))) return {"<marker not sent>"};
    std::vector<std::string> frames;
    bool found = testing::wait_until(
        [&] {
          frames.clear();
          for (const auto& e : tv.events("recv", "pointer")) frames.push_back(text_of(e, "text"));
          return !frames.empty() && frames.back() == marker;
        },
        5s);
    if (!found) return {"<marker never arrived>"};
    frames.pop_back();
    std::vector<std::string> fresh(frames.begin() + static_cast<std::ptrdiff_t>(seen_frames), frames.end());
    seen_frames = frames.size() + 1;
    return fresh;
  }

  FakeTv tv;
  TempDir dir;
  TvManager manager{std::make_unique<FileKeyStore>(dir.path() / "lg-tv.json")};
  std::size_t seen_requests = 0;
  std::size_t seen_frames = 0;
  int markers = 0;
};

std::string move(std::int64_t dx, std::int64_t dy) {
  return fmt::format("type:move\ndx:{}\ndy:{}\ndown:0\n\n", dx, dy);
}
const std::string kClick = "type:click\n\n";
std::string button(std::string_view name) { return fmt::format("type:button\nname:{}\n\n", name); }

// The TV a command is given to, and so the capabilities it was found to have.
enum class On {
  full,  // answers every probe query: every flag on
  bare,  // answers none of the three probe queries: only standby, launch and text on
  none,  // not connected: every flag off
};

constexpr std::string_view kBareTv =
    R"({"uris": {"ssap://audio/getVolume": "error", "ssap://tv/getExternalInputList": "error",
                "ssap://com.webos.service.networkinput/getPointerInputSocket": "error"}})";

struct Case {
  On on;
  ControlCmd cmd;
  std::optional<std::string_view> args;
  ControlStatus status;
  std::vector<Request> requests;     // SSAP requests the TV gets
  std::vector<std::string> frames;   // pointer frames the TV gets
  std::optional<std::string> error;  // the warning's reason
};

Request req(std::string uri, std::string payload) { return {std::move(uri), std::move(payload)}; }
Request volume(int level) { return req("ssap://audio/setVolume", fmt::format(R"({{"volume":{}}})", level)); }

const auto ok = ControlStatus::ok;
const auto error = ControlStatus::error;
const auto unsupported = ControlStatus::unsupported;
const auto full = On::full;
const auto bare = On::bare;
const auto none = On::none;

// Every command, with the arguments that matter, on TVs of each kind of capabilities. Commands a
// TV is not found to take are refused without a word to the TV or to the log.
const std::vector<Case>& commands() {
  static const std::vector<Case> table = {
      // The level: a non-negative integer, at most 100; 50 for anything else.
      {full, ControlCmd::volume_set, R"({"level":150})", ok, {volume(100)}},
      {full, ControlCmd::volume_set, R"({"level":100})", ok, {volume(100)}},
      {full, ControlCmd::volume_set, R"({"level":0})", ok, {volume(0)}},
      {full, ControlCmd::volume_set, R"({"level":18446744073709551615})", ok, {volume(100)}},
      {full, ControlCmd::volume_set, R"({"level":18446744073709551616})", ok, {volume(50)}},
      {full, ControlCmd::volume_set, R"({"level":-3})", ok, {volume(50)}},
      {full, ControlCmd::volume_set, R"({"level":12.5})", ok, {volume(50)}},
      {full, ControlCmd::volume_set, R"({"level":1e1})", ok, {volume(50)}},
      {full, ControlCmd::volume_set, R"({"level":"30"})", ok, {volume(50)}},
      {full, ControlCmd::volume_set, R"({"level":true})", ok, {volume(50)}},
      {full, ControlCmd::volume_set, R"({})", ok, {volume(50)}},
      {full, ControlCmd::volume_set, std::nullopt, ok, {volume(50)}},
      {full, ControlCmd::volume_set, R"([70])", ok, {volume(50)}},
      {full, ControlCmd::volume_up, std::nullopt, ok, {req("ssap://audio/volumeUp", "{}")}},
      {full, ControlCmd::volume_down, R"({"level":3})", ok, {req("ssap://audio/volumeDown", "{}")}},
      {full, ControlCmd::mute, std::nullopt, ok, {req("ssap://audio/setMute", R"({"mute":true})")}},
      {full, ControlCmd::unmute, std::nullopt, ok, {req("ssap://audio/setMute", R"({"mute":false})")}},
      {full, ControlCmd::standby, std::nullopt, ok, {req("ssap://system/turnOff", "{}")}},
      {full,
       ControlCmd::input,
       R"({"inputId":"HDMI_2"})",
       ok,
       {req("ssap://tv/switchInput", R"({"inputId":"HDMI_2"})")}},
      {full, ControlCmd::input, R"({})", error, {}, {}, "input без inputId"},
      {full, ControlCmd::input, R"({"inputId":2})", error, {}, {}, "input без inputId"},
      {full, ControlCmd::input, R"(["HDMI_2"])", error, {}, {}, "input без inputId"},
      {full,
       ControlCmd::launch,
       R"({"appId":"netflix"})",
       ok,
       {req("ssap://system.launcher/launch", R"({"id":"netflix"})")}},
      {full,
       ControlCmd::launch,
       R"({"appId":"youtube.leanback.v4","params":{"contentTarget":"x","n":[1]}})",
       ok,
       {req("ssap://system.launcher/launch",
            R"({"id":"youtube.leanback.v4","params":{"contentTarget":"x","n":[1]}})")}},
      {full,
       ControlCmd::launch,
       R"({"appId":"netflix","params":null})",
       ok,
       {req("ssap://system.launcher/launch", R"({"id":"netflix"})")}},
      {full, ControlCmd::launch, R"({"params":{}})", error, {}, {}, "launch без appId"},
      {full,
       ControlCmd::text,
       R"({"text":"привет"})",
       ok,
       {req("ssap://com.webos.service.ime/insertText", R"({"replace":false,"text":"привет"})")}},
      {full,
       ControlCmd::text,
       R"({"text":"","replace":true})",
       ok,
       {req("ssap://com.webos.service.ime/insertText", R"({"replace":true,"text":""})")}},
      {full,
       ControlCmd::text,
       R"({"text":"a","replace":"yes"})",
       ok,
       {req("ssap://com.webos.service.ime/insertText", R"({"replace":false,"text":"a"})")}},
      {full, ControlCmd::text, R"({"replace":true})", error, {}, {}, "text без text"},
      // Never a TV command, whatever the TV offers.
      {full, ControlCmd::idr, std::nullopt, unsupported, {}},

      // The socket is opened before the arguments are looked at, and kept after a failure.
      {full,
       ControlCmd::key,
       R"({})",
       error,
       {req("ssap://com.webos.service.networkinput/getPointerInputSocket", "{}")},
       {},
       "key без keyCode"},
      {full, ControlCmd::key, R"({"keyCode":" ok "})", ok, {}, {button("ENTER")}},
      {full, ControlCmd::key, R"({"keyCode":"volumeup"})", ok, {}, {button("VOLUMEUP")}},
      {full, ControlCmd::key, R"({"keyCode":"Forward"})", ok, {}, {button("FASTFORWARD")}},
      {full, ControlCmd::key, R"({"keyCode":"7"})", ok, {}, {button("7")}},
      {full, ControlCmd::key, R"({"keyCode":" SELECT "})", error, {}, {}, "неизвестная кнопка  SELECT "},
      {full, ControlCmd::key, R"({"keyCode":"10"})", error, {}, {}, "неизвестная кнопка 10"},
      {full, ControlCmd::key, R"({"keyCode":13})", error, {}, {}, "key без keyCode"},
      // Offsets: integers that fit 64 signed bits, narrowed to their low 32 bits; 0 otherwise.
      {full, ControlCmd::pointer, R"({"dx":5})", ok, {}, {move(5, 0)}},
      {full, ControlCmd::pointer, R"({"click":true})", ok, {}, {kClick}},
      {full, ControlCmd::pointer, R"({"dx":3,"dy":-2,"click":true})", ok, {}, {move(3, -2), kClick}},
      {full, ControlCmd::pointer, R"({})", ok, {}, {}},
      {full, ControlCmd::pointer, std::nullopt, ok, {}, {}},
      {full, ControlCmd::pointer, R"([5,5,true])", ok, {}, {}},
      {full, ControlCmd::pointer, R"({"dx":4294967301})", ok, {}, {move(5, 0)}},
      {full, ControlCmd::pointer, R"({"dy":2147483648})", ok, {}, {move(0, -2147483648)}},
      {full, ControlCmd::pointer, R"({"dx":-2147483649})", ok, {}, {move(2147483647, 0)}},
      {full, ControlCmd::pointer, R"({"dx":9223372036854775807})", ok, {}, {move(-1, 0)}},
      {full, ControlCmd::pointer, R"({"dx":-9223372036854775808,"dy":4294967296})", ok, {}, {}},
      {full, ControlCmd::pointer, R"({"dx":9223372036854775808,"click":1})", ok, {}, {}},
      {full, ControlCmd::pointer, R"({"dx":2.0,"dy":"3","click":"true"})", ok, {}, {}},

      // A TV that answered none of the probe queries: its volume, mute, input, key and pointer
      // commands are refused, whatever the arguments; the flags that need no query still admit
      // theirs.
      {bare, ControlCmd::volume_set, R"({"level":10})", unsupported, {}},
      {bare, ControlCmd::volume_up, std::nullopt, unsupported, {}},
      {bare, ControlCmd::volume_down, std::nullopt, unsupported, {}},
      {bare, ControlCmd::mute, std::nullopt, unsupported, {}},
      {bare, ControlCmd::unmute, std::nullopt, unsupported, {}},
      {bare, ControlCmd::input, R"({"inputId":"HDMI_1"})", unsupported, {}},
      {bare, ControlCmd::key, R"({"keyCode":"UP"})", unsupported, {}},
      {bare, ControlCmd::pointer, R"({"dx":1})", unsupported, {}},
      {bare, ControlCmd::idr, std::nullopt, unsupported, {}},
      {bare, ControlCmd::standby, std::nullopt, ok, {req("ssap://system/turnOff", "{}")}},
      {bare,
       ControlCmd::launch,
       R"({"appId":"x"})",
       ok,
       {req("ssap://system.launcher/launch", R"({"id":"x"})")}},
      {bare,
       ControlCmd::text,
       R"({"text":"a"})",
       ok,
       {req("ssap://com.webos.service.ime/insertText", R"({"replace":false,"text":"a"})")}},

      // No TV connected: every flag is off, so every command is refused, before its arguments.
      {none, ControlCmd::volume_set, R"({"level":10})", unsupported, {}},
      {none, ControlCmd::standby, std::nullopt, unsupported, {}},
      {none, ControlCmd::launch, R"({"appId":"x"})", unsupported, {}},
      {none, ControlCmd::text, R"({"text":"y"})", unsupported, {}},
      {none, ControlCmd::key, R"({"keyCode":"UP"})", unsupported, {}},
      {none, ControlCmd::input, R"({})", unsupported, {}},
      {none, ControlCmd::idr, std::nullopt, unsupported, {}},
  };
  return table;
}

TEST(Control, EveryCommandWithItsArgumentsOnEachKindOfTv) {
  log::set_filter(*log::Filter::parse("info,lumora_session::tv=debug"));
  TvUnderTest full_tv, bare_tv{std::string(kBareTv)}, no_tv{"{}", false};
  ASSERT_EQ(bare_tv.manager.capabilities(),
            (tv::TvCapabilities{.standby = true, .launch = true, .text = true}));
  for (const auto& c : commands()) {
    TvUnderTest& on = c.on == full ? full_tv : c.on == bare ? bare_tv : no_tv;
    const std::string name = fmt::format("{} {} on the {} TV", protocol::debug_name(c.cmd),
                                         c.args ? std::string(*c.args) : "<no args>",
                                         c.on == full   ? "full"
                                         : c.on == bare ? "bare"
                                                        : "unconnected");
    log::Capture logs;
    EXPECT_EQ(block_on(on.manager.control(payload(c.cmd, c.args))), c.status) << name;
    EXPECT_EQ(on.new_requests(), c.requests) << name;
    const bool pointer_command = c.cmd == ControlCmd::key || c.cmd == ControlCmd::pointer;
    if (pointer_command && c.on == full) {
      EXPECT_EQ(on.new_frames(), c.frames) << name;
    } else if (pointer_command) {
      EXPECT_FALSE(on.manager.pointer_input()) << name;
      EXPECT_TRUE(on.tv.events("open", "pointer").empty()) << name;
    }
    std::vector<std::string> expected_warnings;
    if (c.error) expected_warnings.push_back(*c.error);
    EXPECT_EQ(warnings(logs), expected_warnings) << name;
    const bool pointer_ok = c.status == ok && pointer_command;
    EXPECT_EQ(logs.contains("DEBUG lumora_session::tv: команда указателя выполнена cmd=" +
                            std::string(protocol::debug_name(c.cmd))),
              pointer_ok)
        << name << "\n"
        << logs.text();
    if (c.status == unsupported) EXPECT_TRUE(logs.text().empty()) << name << "\n" << logs.text();
  }
  EXPECT_TRUE(no_tv.tv.received().empty());
  log::set_filter(log::Filter::default_filter());
}

TEST(Control, TheTvsRefusalsAndACloseAreErrors) {
  TvUnderTest refusing(R"({"uris": {"ssap://audio/setVolume": "error", "ssap://audio/volumeUp": "refusal",
                                    "ssap://system/turnOff": "close"}})");
  TvManager& manager = refusing.manager;
  log::Capture logs;
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::volume_set))), ControlStatus::error);
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::volume_up))), ControlStatus::error);
  // Refusals leave the connection as it was.
  EXPECT_NE(manager.lg_tv(), nullptr);
  EXPECT_FALSE(manager.take_lost());
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::standby))), ControlStatus::error);
  // The TV's close leaves the manager idle, and says so once; later commands find no TV.
  EXPECT_EQ(manager.lg_tv(), nullptr);
  EXPECT_EQ(manager.capabilities(), tv::TvCapabilities{});
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::mute))), ControlStatus::unsupported);
  EXPECT_EQ(manager.take_lost(), "соединение закрыто телевизором");
  EXPECT_FALSE(manager.take_lost());
  auto reasons = warnings(logs);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_EQ(reasons[0], "телевизор ответил ошибкой: fake error");
  EXPECT_EQ(reasons[1], "телевизор ответил ошибкой: refused");
  EXPECT_EQ(reasons[2], "соединение закрыто телевизором");
  EXPECT_TRUE(
      logs.contains("WARN lumora_session::tv: команда SSAP не выполнена error=\"телевизор ответил "
                    "ошибкой: fake error\" cmd=VolumeSet"))
      << logs.text();
  EXPECT_TRUE(logs.contains("WARN lumora_session::tv: соединение с телевизором потеряно")) << logs.text();
}

// The TV ends each socket in turn: the pointer socket is opened again by the next pointer command;
// an SSAP connection that the TV closed, or dropped without a word, is found out by the command
// after it or by a look in between, and leaves the manager idle.
TEST(Control, TheTvEndingEachSocketInTurn) {
  FakeTv tv(FakeTvOptions{.scenario = R"({"pointer_close_after": 1,
      "uris": {"ssap://audio/volumeUp": [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": true}}},
                                         {"delay_ms": 50}, {"drop": true}],
               "ssap://audio/volumeDown": [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": true}}},
                                           {"delay_ms": 50}, {"close": true}]}})"});
  TempDir dir;
  TvManager manager(std::make_unique<FileKeyStore>(dir.path() / "lg-tv.json"));
  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::key, R"({"keyCode":"HOME"})"))), ControlStatus::ok);
  ASSERT_TRUE(tv.wait_for("closed", "pointer", 1, 5s));
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::key, R"({"keyCode":"BACK"})"))), ControlStatus::ok);
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::pointer, R"({"click":true})"))), ControlStatus::ok);
  ASSERT_TRUE(tv.wait_for("recv", "pointer", 3, 5s));
  EXPECT_EQ(tv.events("open", "pointer").size(), 2u);
  auto pointer_texts = tv.events("recv", "pointer");
  EXPECT_EQ(text_of(pointer_texts[1], "text"), "type:button\nname:BACK\n\n");
  EXPECT_EQ(text_of(pointer_texts[2], "text"), "type:click\n\n");
  EXPECT_FALSE(manager.take_lost());

  // Dropped without a close frame after an answer: a look in between finds it.
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::volume_up))), ControlStatus::ok);
  ASSERT_TRUE(tv.wait_for("closed", "ssap", 1, 5s));
  std::optional<std::string> lost;
  ASSERT_TRUE(testing::wait_until([&] { return (lost = manager.take_lost()).has_value(); }, 5s));
  EXPECT_EQ(lost, "соединение закрыто телевизором");
  EXPECT_FALSE(manager.connected());
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::key, R"({"keyCode":"HOME"})"))),
            ControlStatus::unsupported);

  // Closed with a close frame: the command after it fails and tells why.
  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::volume_down))), ControlStatus::ok);
  ASSERT_TRUE(tv.wait_for("closed", "ssap", 2, 5s));
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::mute))), ControlStatus::error);
  EXPECT_FALSE(manager.connected());
  EXPECT_EQ(manager.take_lost(), "соединение закрыто телевизором");
}

TEST(Control, SsapAndPointerPathsWithoutATv) {
  TempDir dir;
  TvManager manager(std::make_unique<FileKeyStore>(dir.path() / "lg-tv.json"));
  EXPECT_EQ(test::error_of(block_on(manager.try_control(ControlCmd::volume_up, json::Value()))),
            "телевизор не подключён");
  EXPECT_EQ(test::error_of(block_on(manager.pointer_control(ControlCmd::key, json::Value()))),
            "телевизор не подключён");
  // Commands that are not SSAP requests are not handled there.
  for (ControlCmd cmd : {ControlCmd::key, ControlCmd::pointer, ControlCmd::idr}) {
    auto handled = block_on(manager.try_control(cmd, json::Value()));
    ASSERT_TRUE(handled);
    EXPECT_FALSE(*handled);
  }
}

TEST(Launch, TheReceiverGetsTheFourJoinParameters) {
  FakeTv tv;
  TempDir dir;
  TvManager manager(std::make_unique<FileKeyStore>(dir.path() / "lg-tv.json"));
  EXPECT_EQ(test::error_of(block_on(manager.launch_receiver("10.0.0.5", 8443, "123456", true))),
            "телевизор не подключён");

  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  log::Capture logs;
  ASSERT_TRUE(block_on(manager.launch_receiver("10.0.0.5", 8443, "123456", true)));
  ASSERT_TRUE(block_on(manager.launch_receiver("fe80::1", 9000, "room-7", false)));
  auto sent = tv.events("recv", "ssap");
  ASSERT_GE(sent.size(), 2u);
  // The whole request as written: keys in byte order.
  const auto expect_launch = [](const json::Value& entry, std::string_view params) {
    auto message = json::parse(text_of(entry, "text"));
    ASSERT_TRUE(message);
    const std::string text = text_of(entry, "text");
    const std::string id = text_of(*message, "id");
    EXPECT_EQ(text, fmt::format(R"({{"id":"{}","payload":{{"id":"{}","params":{}}},"type":"request",)"
                                R"("uri":"ssap://system.launcher/launch"}})",
                                id, kAppId, params));
  };
  expect_launch(sent[sent.size() - 2], R"({"host":"10.0.0.5","port":8443,"room":"123456","tls":true})");
  expect_launch(sent[sent.size() - 1], R"({"host":"fe80::1","port":9000,"room":"room-7","tls":false})");
  EXPECT_TRUE(
      logs.contains("INFO lumora_session::tv: приёмник запущен на телевизоре host=10.0.0.5 port=8443 "
                    "room=123456"))
      << logs.text();
  block_on(manager.disconnect());

  FakeTv refusing(FakeTvOptions{.scenario = R"({"uris": {"ssap://system.launcher/launch": "error"}})"});
  ASSERT_TRUE(block_on(manager.connect(device_for(refusing))));
  EXPECT_EQ(test::error_of(block_on(manager.launch_receiver("10.0.0.5", 8443, "123456", true))),
            "телевизор ответил ошибкой: fake error");
  block_on(manager.disconnect());
}

}  // namespace
}  // namespace lumora::lg_ssap
