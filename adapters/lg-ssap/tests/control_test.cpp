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
using testing::FakeTv;
using testing::FakeTvOptions;
using testing::TempDir;
using testing::text_of;

tv::TvDevice device_for(const FakeTv& tv) {
  return tv::TvDevice{.id = "tv", .host = "127.0.0.1", .port = tv.port(), .tls = tv.tls()};
}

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

// A manager connected to a fake TV, and what the TV got since the last look.
class Connected : public ::testing::Test {
 protected:
  explicit Connected(std::string scenario = "{}") : tv(FakeTvOptions{.scenario = std::move(scenario)}) {}

  void SetUp() override {
    auto caps = block_on(manager.connect(device_for(tv)));
    ASSERT_TRUE(caps) << caps.error();
    seen_requests = tv.received().size();
  }
  void TearDown() override { block_on(manager.disconnect()); }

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

struct Case {
  ControlCmd cmd;
  std::optional<std::string_view> args;
  ControlStatus status;
  std::vector<Request> requests;     // SSAP requests the TV gets
  std::vector<std::string> frames;   // pointer frames the TV gets
  std::optional<std::string> error;  // the warning's reason
};

using Table = std::vector<Case>;

Request req(std::string uri, std::string payload) { return {std::move(uri), std::move(payload)}; }
Request volume(int level) { return req("ssap://audio/setVolume", fmt::format(R"({{"volume":{}}})", level)); }

class ControlOnTv : public Connected {
 protected:
  void run(const Table& table) {
    log::set_filter(*log::Filter::parse("info,lumora_session::tv=debug"));
    for (const auto& c : table) {
      const std::string name =
          fmt::format("{} {}", protocol::debug_name(c.cmd), c.args ? std::string(*c.args) : "<no args>");
      log::Capture logs;
      EXPECT_EQ(block_on(manager.control(payload(c.cmd, c.args))), c.status) << name;
      EXPECT_EQ(new_requests(), c.requests) << name;
      if (c.cmd == ControlCmd::key || c.cmd == ControlCmd::pointer) {
        EXPECT_EQ(new_frames(), c.frames) << name;
      }
      std::vector<std::string> expected_warnings;
      if (c.error) expected_warnings.push_back(*c.error);
      EXPECT_EQ(warnings(logs), expected_warnings) << name;
      const bool pointer_ok =
          c.status == ControlStatus::ok && (c.cmd == ControlCmd::key || c.cmd == ControlCmd::pointer);
      EXPECT_EQ(logs.contains("DEBUG lumora_session::tv: команда указателя выполнена cmd=" +
                              std::string(protocol::debug_name(c.cmd))),
                pointer_ok)
          << name << "\n"
          << logs.text();
    }
    log::set_filter(log::Filter::default_filter());
  }
};

TEST_F(ControlOnTv, SsapCommandsAndTheirArguments) {
  const auto ok = ControlStatus::ok;
  const auto error = ControlStatus::error;
  run(Table{
      // The level: a non-negative integer, at most 100; 50 for anything else.
      {ControlCmd::volume_set, R"({"level":150})", ok, {volume(100)}},
      {ControlCmd::volume_set, R"({"level":100})", ok, {volume(100)}},
      {ControlCmd::volume_set, R"({"level":0})", ok, {volume(0)}},
      {ControlCmd::volume_set, R"({"level":18446744073709551615})", ok, {volume(100)}},
      {ControlCmd::volume_set, R"({"level":18446744073709551616})", ok, {volume(50)}},
      {ControlCmd::volume_set, R"({"level":-3})", ok, {volume(50)}},
      {ControlCmd::volume_set, R"({"level":12.5})", ok, {volume(50)}},
      {ControlCmd::volume_set, R"({"level":1e1})", ok, {volume(50)}},
      {ControlCmd::volume_set, R"({"level":"30"})", ok, {volume(50)}},
      {ControlCmd::volume_set, R"({"level":true})", ok, {volume(50)}},
      {ControlCmd::volume_set, R"({})", ok, {volume(50)}},
      {ControlCmd::volume_set, std::nullopt, ok, {volume(50)}},
      {ControlCmd::volume_set, R"([70])", ok, {volume(50)}},
      {ControlCmd::volume_up, std::nullopt, ok, {req("ssap://audio/volumeUp", "{}")}},
      {ControlCmd::volume_down, R"({"level":3})", ok, {req("ssap://audio/volumeDown", "{}")}},
      {ControlCmd::mute, std::nullopt, ok, {req("ssap://audio/setMute", R"({"mute":true})")}},
      {ControlCmd::unmute, std::nullopt, ok, {req("ssap://audio/setMute", R"({"mute":false})")}},
      {ControlCmd::standby, std::nullopt, ok, {req("ssap://system/turnOff", "{}")}},
      {ControlCmd::input,
       R"({"inputId":"HDMI_2"})",
       ok,
       {req("ssap://tv/switchInput", R"({"inputId":"HDMI_2"})")}},
      {ControlCmd::input, R"({})", error, {}, {}, "input без inputId"},
      {ControlCmd::input, R"({"inputId":2})", error, {}, {}, "input без inputId"},
      {ControlCmd::input, R"(["HDMI_2"])", error, {}, {}, "input без inputId"},
      {ControlCmd::launch,
       R"({"appId":"netflix"})",
       ok,
       {req("ssap://system.launcher/launch", R"({"id":"netflix"})")}},
      {ControlCmd::launch,
       R"({"appId":"youtube.leanback.v4","params":{"contentTarget":"x","n":[1]}})",
       ok,
       {req("ssap://system.launcher/launch",
            R"({"id":"youtube.leanback.v4","params":{"contentTarget":"x","n":[1]}})")}},
      {ControlCmd::launch,
       R"({"appId":"netflix","params":null})",
       ok,
       {req("ssap://system.launcher/launch", R"({"id":"netflix"})")}},
      {ControlCmd::launch, R"({"params":{}})", error, {}, {}, "launch без appId"},
      {ControlCmd::text,
       R"({"text":"привет"})",
       ok,
       {req("ssap://com.webos.service.ime/insertText", R"({"replace":false,"text":"привет"})")}},
      {ControlCmd::text,
       R"({"text":"","replace":true})",
       ok,
       {req("ssap://com.webos.service.ime/insertText", R"({"replace":true,"text":""})")}},
      {ControlCmd::text,
       R"({"text":"a","replace":"yes"})",
       ok,
       {req("ssap://com.webos.service.ime/insertText", R"({"replace":false,"text":"a"})")}},
      {ControlCmd::text, R"({"replace":true})", error, {}, {}, "text без text"},
      // Never a TV command, whatever the TV offers.
      {ControlCmd::idr, std::nullopt, ControlStatus::unsupported, {}},
  });
}

TEST_F(ControlOnTv, KeysAndPointerOnThePointerSocket) {
  const auto ok = ControlStatus::ok;
  const auto error = ControlStatus::error;
  run(Table{
      // The socket is opened before the arguments are looked at, and kept after a failure.
      {ControlCmd::key,
       R"({})",
       error,
       {req("ssap://com.webos.service.networkinput/getPointerInputSocket", "{}")},
       {},
       "key без keyCode"},
      {ControlCmd::key, R"({"keyCode":" ok "})", ok, {}, {button("ENTER")}},
      {ControlCmd::key, R"({"keyCode":"volumeup"})", ok, {}, {button("VOLUMEUP")}},
      {ControlCmd::key, R"({"keyCode":"Forward"})", ok, {}, {button("FASTFORWARD")}},
      {ControlCmd::key, R"({"keyCode":"7"})", ok, {}, {button("7")}},
      {ControlCmd::key, R"({"keyCode":" SELECT "})", error, {}, {}, "неизвестная кнопка  SELECT "},
      {ControlCmd::key, R"({"keyCode":"10"})", error, {}, {}, "неизвестная кнопка 10"},
      {ControlCmd::key, R"({"keyCode":13})", error, {}, {}, "key без keyCode"},
      // Offsets: integers that fit 64 signed bits, narrowed to their low 32 bits; 0 otherwise.
      {ControlCmd::pointer, R"({"dx":5})", ok, {}, {move(5, 0)}},
      {ControlCmd::pointer, R"({"click":true})", ok, {}, {kClick}},
      {ControlCmd::pointer, R"({"dx":3,"dy":-2,"click":true})", ok, {}, {move(3, -2), kClick}},
      {ControlCmd::pointer, R"({})", ok, {}, {}},
      {ControlCmd::pointer, std::nullopt, ok, {}, {}},
      {ControlCmd::pointer, R"([5,5,true])", ok, {}, {}},
      {ControlCmd::pointer, R"({"dx":4294967301})", ok, {}, {move(5, 0)}},
      {ControlCmd::pointer, R"({"dy":2147483648})", ok, {}, {move(0, -2147483648)}},
      {ControlCmd::pointer, R"({"dx":-2147483649})", ok, {}, {move(2147483647, 0)}},
      {ControlCmd::pointer, R"({"dx":9223372036854775807})", ok, {}, {move(-1, 0)}},
      {ControlCmd::pointer, R"({"dx":-9223372036854775808,"dy":4294967296})", ok, {}, {}},
      {ControlCmd::pointer, R"({"dx":9223372036854775808,"click":1})", ok, {}, {}},
      {ControlCmd::pointer, R"({"dx":2.0,"dy":"3","click":"true"})", ok, {}, {}},
  });
}

class RefusingTv : public Connected {
 protected:
  RefusingTv()
      : Connected(R"({"uris": {"ssap://audio/setVolume": "error", "ssap://audio/volumeUp": "refusal",
                               "ssap://system/turnOff": "close"}})") {}
};

TEST_F(RefusingTv, TheTvsRefusalsAndACloseAreErrors) {
  log::Capture logs;
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::volume_set))), ControlStatus::error);
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::volume_up))), ControlStatus::error);
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::standby))), ControlStatus::error);
  // Nothing reconnects after the TV has closed.
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::mute))), ControlStatus::error);
  auto reasons = warnings(logs);
  ASSERT_EQ(reasons.size(), 4u);
  EXPECT_EQ(reasons[0], "телевизор ответил ошибкой: fake error");
  EXPECT_EQ(reasons[1], "телевизор ответил ошибкой: refused");
  EXPECT_EQ(reasons[2], "соединение закрыто телевизором");
  EXPECT_FALSE(reasons[3].empty());
  EXPECT_TRUE(
      logs.contains("WARN lumora_session::tv: команда SSAP не выполнена error=\"телевизор ответил "
                    "ошибкой: fake error\" cmd=VolumeSet"))
      << logs.text();
  // The capabilities stay as they were until the TV is disconnected.
  EXPECT_NE(manager.lg_tv(), nullptr);
  EXPECT_TRUE(manager.capabilities().volume);
}

TEST(Control, GatedByTheCapabilitiesWithoutTouchingTheTv) {
  // A TV that answers none of the three probe queries: volume, mute, input, key and pointer off.
  FakeTv tv(FakeTvOptions{
      .scenario = R"({"uris": {"ssap://audio/getVolume": "error", "ssap://tv/getExternalInputList": "error",
                              "ssap://com.webos.service.networkinput/getPointerInputSocket": "error"}})"});
  TempDir dir;
  TvManager manager(std::make_unique<FileKeyStore>(dir.path() / "lg-tv.json"));

  // Before any connection every command is unsupported.
  for (ControlCmd cmd : {ControlCmd::volume_set, ControlCmd::standby, ControlCmd::launch, ControlCmd::text,
                         ControlCmd::key, ControlCmd::idr})
    EXPECT_EQ(block_on(manager.control(payload(cmd, R"({"appId":"x","text":"y","keyCode":"UP"})"))),
              ControlStatus::unsupported)
        << protocol::debug_name(cmd);

  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  const auto asked = tv.received().size();
  log::Capture logs;
  for (ControlCmd cmd :
       {ControlCmd::volume_set, ControlCmd::volume_up, ControlCmd::volume_down, ControlCmd::mute,
        ControlCmd::unmute, ControlCmd::input, ControlCmd::key, ControlCmd::pointer})
    EXPECT_EQ(block_on(manager.control(payload(cmd, R"({"inputId":"HDMI_1","keyCode":"UP","dx":1})"))),
              ControlStatus::unsupported)
        << protocol::debug_name(cmd);
  EXPECT_EQ(tv.received().size(), asked);
  EXPECT_TRUE(logs.text().empty()) << logs.text();
  // The flags that need no query still admit their commands.
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::text, R"({"text":"a"})"))), ControlStatus::ok);
  EXPECT_FALSE(manager.pointer_input());
  block_on(manager.disconnect());
}

TEST(Control, AClosedPointerSocketFailsEveryPointerCommandUntilReconnected) {
  FakeTv tv(FakeTvOptions{.scenario = R"({"pointer_close_after": 1})"});
  TempDir dir;
  TvManager manager(std::make_unique<FileKeyStore>(dir.path() / "lg-tv.json"));
  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::key, R"({"keyCode":"HOME"})"))), ControlStatus::ok);
  ASSERT_TRUE(tv.wait_for("closed", "pointer", 1, 5s));
  for (auto [cmd, args] : {std::pair{ControlCmd::key, R"({"keyCode":"HOME"})"},
                           std::pair{ControlCmd::pointer, R"({"click":true})"}})
    EXPECT_EQ(block_on(manager.control(payload(cmd, args))), ControlStatus::error);
  EXPECT_EQ(tv.events("open", "pointer").size(), 1u);
  // SSAP itself still works, and a new connection opens a new pointer socket.
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::volume_up))), ControlStatus::ok);
  ASSERT_TRUE(block_on(manager.connect(device_for(tv))));
  EXPECT_EQ(block_on(manager.control(payload(ControlCmd::key, R"({"keyCode":"BACK"})"))), ControlStatus::ok);
  EXPECT_TRUE(tv.wait_for("open", "pointer", 2, 5s));
  block_on(manager.disconnect());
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
