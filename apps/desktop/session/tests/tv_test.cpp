// The session's TV operations with the LG TV manager against the fake TV, its credentials in a
// temporary file: what the TV gets, what `Status` shows and which events follow, in order. Then the
// same with the process's own credential store on a private session bus whose Secret Service does
// not store. Runs in a private network namespace (tv.cmake): a case that needs the desktop on a LAN
// gives it a card there, and the fake TV listens on that card's address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_tv.hpp"
#include "lumora/core/app.hpp"
#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "lumora/lg_ssap/manager.hpp"
#include "lumora/lg_ssap/tv_backend.hpp"
#include "lumora/protocol/message.hpp"
#include "lumora/session/session.hpp"
#include "runtime.hpp"
#include "secret_bus.hpp"
#include "support.hpp"

namespace lumora::session {
namespace {

using namespace std::chrono_literals;
using protocol::ControlCmd;
using protocol::ControlStatus;
using test::block_on;
using testing::FakeTv;
using testing::FakeTvOptions;
using testing::run;
using testing::TempDir;
using testing::text_of;

constexpr const char* kLanAddress = "10.77.0.1";

// The payloads of the TV's requests to `uri`, as compact JSON, in order.
std::vector<std::string> payloads_to(const FakeTv& tv, std::string_view uri) {
  std::vector<std::string> out;
  for (const auto& m : tv.received()) {
    if (text_of(m, "uri") != uri) continue;
    const json::Value* payload = m.as_object()->find("payload");
    out.push_back(payload ? json::to_string(*payload) : "");
  }
  return out;
}

std::vector<std::string> launches(const FakeTv& tv) {
  return payloads_to(tv, "ssap://system.launcher/launch");
}

std::string launch_params(std::string_view host, int port, std::string_view room, bool tls) {
  return fmt::format(R"({{"id":"{}","params":{{"host":"{}","port":{},"room":"{}","tls":{}}}}})", kAppId, host,
                     port, room, tls);
}

constexpr const char* kAllCapabilities =
    R"({"volume":true,"mute":true,"standby":true,"input":true,"launch":true,"key":true,"pointer":true,"text":true})";

class TvSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto links = run({"ip", "-o", "link", "show"});
    ASSERT_EQ(links.status, 0);
    ASSERT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << "not a private namespace:\n"
                                                                       << links.out;
    ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).status, 0);
  }
  void TearDown() override {
    if (rt_) (void)block_on(rt_->on_command(cmd::DisconnectTv{}));
    run({"ip", "link", "del", "br0"}, {.quiet = true});
  }

  // The desktop's card on the TV's network; a bridge without ports serves as one.
  void lan() {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"ip", "link", "add", "br0", "type", "bridge"},
          {"ip", "addr", "add", std::string(kLanAddress) + "/24", "dev", "br0"},
          {"ip", "link", "set", "br0", "up"}})
      ASSERT_EQ(run(args).status, 0);
  }

  // A fresh runtime whose signaling URL is `url`, with the LG TV manager on the temporary store
  // (`own_store`) or on the process's.
  Runtime& runtime(std::string url = "wss://127.0.0.1:8443/ws", bool own_store = true) {
    if (rt_) (void)block_on(rt_->on_command(cmd::DisconnectTv{}));
    status_ = std::make_shared<SharedStatus>();
    events_ = make_channel<SessionEvent>();
    rt_ = std::make_unique<Runtime>(
        Runtime::Init{.config = SessionConfig::defaults(),
                      .url = std::move(url),
                      .status = status_,
                      .events = events_,
                      .tv = lg_ssap::lg_tv(own_store ? std::optional(keystore_.string()) : std::nullopt)});
    return *rt_;
  }

  void registered(std::optional<std::string> room, std::optional<std::string> pair_code) {
    status_->update([&](Status& s) {
      s.room = std::move(room);
      s.pair_code = std::move(pair_code);
    });
  }

  static tv::TvDevice device_for(const FakeTv& tv, std::string host = kLanAddress) {
    return tv::TvDevice{.id = "tv-1", .host = std::move(host), .port = tv.port(), .tls = tv.tls()};
  }

  std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    while (auto e = events_->try_recv()) out.push_back(json::to_json(*e));
    return out;
  }

  std::string connected_event(const tv::TvDevice& device, std::string_view capabilities = kAllCapabilities) {
    return fmt::format(R"({{"event":"tv-connected","device":{},"capabilities":{}}})", json::to_json(device),
                       capabilities);
  }

  tv::TvStatus tv_status() const { return status_->snapshot().tv; }

  TempDir dir_;
  std::filesystem::path keystore_ = dir_.path() / "keys" / "lg-tv.json";
  std::shared_ptr<SharedStatus> status_;
  SharedChannel<SessionEvent> events_;
  std::unique_ptr<Runtime> rt_;
};

TEST_F(TvSession, ConnectingLaunchesTheReceiverWithTheSessionsJoinParameters) {
  lan();
  FakeTv tv(FakeTvOptions{.tls = true, .host = kLanAddress});
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> room, pair_code;
    std::string params;  // what the receiver application is started with
  };
  const std::vector<Case> cases = {
      {"lan, TLS", "wss://127.0.0.1:8443/ws", "ROOM-1", "482913",
       launch_params(kLanAddress, 8443, "482913", true)},
      {"lan, no TLS", "ws://127.0.0.1:41234/ws", "ROOM-2", "100200",
       launch_params(kLanAddress, 41234, "100200", false)},
      {"a room joined without a pair code", "ws://127.0.0.1:9000/ws", "ROOM-3", std::nullopt,
       launch_params(kLanAddress, 9000, "ROOM-3", false)},
      {"server without a port", "wss://signal.example/ws", "ROOM-4", "777",
       launch_params(kLanAddress, 8443, "777", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime& rt = runtime(c.url);
    registered(c.room, c.pair_code);
    const auto device = device_for(tv);
    const auto before = launches(tv).size();
    block_on(rt.connect_tv(device));

    auto sent = launches(tv);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), c.params);
    const std::string room = c.pair_code.value_or(*c.room);
    const int port = c.url.starts_with("wss://signal") ? 8443 : std::stoi(c.url.substr(c.url.rfind(':') + 1));
    EXPECT_EQ(drain_events(),
              (std::vector<std::string>{
                  connected_event(device),
                  fmt::format(R"({{"event":"tv-receiver-launched","host":"{}","port":{},"room":"{}"}})",
                              kLanAddress, port, room)}));
    EXPECT_EQ(tv_status(), (tv::TvStatus{.connected = true,
                                         .device = device,
                                         .capabilities = {true, true, true, true, true, true, true, true},
                                         .receiver_launched = true}));
    EXPECT_FALSE(status_->snapshot().last_error);
  }

  // Paired once: the key the TV issued and the certificate it showed, in the session's own store.
  auto stored = lg_ssap::FileKeyStore::read_all(keystore_);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->count("tv-1"), 1u);
  EXPECT_EQ(stored->at("tv-1").client_key, "fake-key-1");
  EXPECT_EQ(stored->at("tv-1").fingerprint_sha256, testing::openssl_fingerprint(tv.cert()));
  EXPECT_EQ(tv.events("prompt").size(), 1u) << "later connections use the stored key";
}

TEST_F(TvSession, AConnectionBeforeTheRegistrationLaunchesLaterAndEveryRegistrationAgain) {
  lan();
  FakeTv tv(FakeTvOptions{.host = kLanAddress});
  Runtime& rt = runtime();
  const auto device = device_for(tv);
  block_on(rt.connect_tv(device));
  EXPECT_EQ(drain_events(), (std::vector<std::string>{connected_event(device)}));
  EXPECT_TRUE(launches(tv).empty());
  EXPECT_FALSE(tv_status().receiver_launched);
  EXPECT_FALSE(status_->snapshot().last_error);

  registered("ROOM-1", "482913");
  block_on(rt.launch_receiver());
  registered("ROOM-1", "482913");
  block_on(rt.launch_receiver());
  const std::string launched =
      R"({"event":"tv-receiver-launched","host":"10.77.0.1","port":8443,"room":"482913"})";
  EXPECT_EQ(drain_events(), (std::vector<std::string>{launched, launched}));
  EXPECT_EQ(launches(tv), (std::vector<std::string>(2, launch_params(kLanAddress, 8443, "482913", true))));
  EXPECT_TRUE(tv_status().receiver_launched);
}

TEST_F(TvSession, FailuresGoToTheStatusAndTheEventsAndTheSessionGoesOn) {
  lan();
  FakeTv good(FakeTvOptions{.host = kLanAddress});
  FakeTv refusing(FakeTvOptions{
      .host = kLanAddress,
      .scenario =
          R"({"pairing": [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": false}}}]})"});
  FakeTv no_launch(FakeTvOptions{.host = kLanAddress,
                                 .scenario = R"({"uris": {"ssap://system.launcher/launch": "error"}})"});
  Runtime& rt = runtime();
  registered("ROOM-1", "482913");
  log::Capture logs;

  // The TV refuses the pairing: nothing is launched.
  block_on(rt.connect_tv(device_for(refusing)));
  const std::string refused = "телевизор 10.77.0.1: сопряжение отклонено на телевизоре";
  EXPECT_EQ(tv_status(), (tv::TvStatus{.last_error = refused}));
  EXPECT_EQ(status_->snapshot().last_error, refused);
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{fmt::format(R"({{"event":"error","message":"{}"}})", refused)}));
  EXPECT_TRUE(launches(refusing).empty());
  EXPECT_TRUE(logs.contains("ERROR lumora_session: " + refused)) << logs.text();

  // The TV refuses the launch: connected, not launched.
  const auto device = device_for(no_launch);
  block_on(rt.connect_tv(device));
  const std::string not_launched = "запуск приёмника на телевизоре: телевизор ответил ошибкой: fake error";
  EXPECT_EQ(tv_status(), (tv::TvStatus{.connected = true,
                                       .device = device,
                                       .capabilities = {true, true, true, true, true, true, true, true},
                                       .last_error = not_launched}));
  EXPECT_EQ(status_->snapshot().last_error, not_launched);
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{connected_event(device),
                                      fmt::format(R"({{"event":"error","message":"{}"}})", not_launched)}));

  // A successful connection clears the error; a failed one after it keeps what it showed.
  const auto good_device = device_for(good);
  block_on(rt.connect_tv(good_device));
  ASSERT_TRUE(tv_status().receiver_launched);
  ASSERT_FALSE(tv_status().last_error);
  drain_events();
  block_on(rt.connect_tv(device_for(refusing)));
  EXPECT_EQ(tv_status(), (tv::TvStatus{.device = good_device,
                                       .capabilities = {true, true, true, true, true, true, true, true},
                                       .receiver_launched = true,
                                       .last_error = refused}));
  EXPECT_EQ(good.events("closed", "ssap").size(), 1u) << "the earlier TV is closed before the next";

  // The manager holds no TV after the failure, whatever the status still shows.
  block_on(rt.launch_receiver());
  const std::string no_tv = "запуск приёмника на телевизоре: телевизор не подключён";
  EXPECT_EQ(tv_status().last_error, no_tv);
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{fmt::format(R"({{"event":"error","message":"{}"}})", refused),
                                      fmt::format(R"({{"event":"error","message":"{}"}})", no_tv)}));
  EXPECT_EQ(launches(good).size(), 1u);
}

TEST_F(TvSession, NoLocalAddressTowardTheTvSkipsTheLaunchWithAWarning) {
  // Only loopback: the route to the TV gives no usable address and there is no other.
  FakeTv tv;
  Runtime& rt = runtime();
  registered("ROOM-1", "482913");
  log::Capture logs;
  const auto device = device_for(tv, "127.0.0.1");
  block_on(rt.connect_tv(device));
  EXPECT_EQ(drain_events(), (std::vector<std::string>{connected_event(device)}));
  EXPECT_TRUE(launches(tv).empty());
  EXPECT_EQ(tv_status(), (tv::TvStatus{.connected = true,
                                       .device = device,
                                       .capabilities = {true, true, true, true, true, true, true, true}}));
  EXPECT_TRUE(
      logs.contains("WARN lumora_session::tv: приёмник не запущен: нет локального адреса в сторону "
                    "телевизора host=127.0.0.1"))
      << logs.text();
}

TEST_F(TvSession, EachRemoteCommandIsAckedOnceWithItsVerdict) {
  FakeTv tv;
  Runtime& rt = runtime();
  struct Case {
    ControlCmd cmd;
    const char* args;
    ControlStatus status;
  };
  auto ack = [](const Uuid& id, ControlStatus status) {
    return fmt::format(R"({{"event":"tv-control-ack","request_id":"{}","status":"{}"}})", id.to_string(),
                       json::wire_name(status));
  };
  auto send = [&](const Case& c) {
    protocol::ControlPayload payload{.cmd = c.cmd, .request_id = Uuid::new_v4()};
    if (c.args) payload.args = *json::parse(c.args);
    EXPECT_FALSE(block_on(rt.on_command(cmd::TvControl{payload})));
    EXPECT_EQ(drain_events(), (std::vector<std::string>{ack(payload.request_id, c.status)}))
        << json::wire_name(c.cmd) << " " << (c.args ? c.args : "");
  };

  // No TV yet: every command is unsupported and nothing reaches the TV.
  for (auto cmd : {ControlCmd::volume_set, ControlCmd::key, ControlCmd::idr})
    send({cmd, nullptr, ControlStatus::unsupported});
  EXPECT_TRUE(tv.received().empty());

  EXPECT_FALSE(block_on(rt.on_command(cmd::ConnectTv{device_for(tv, "127.0.0.1")})));
  drain_events();
  for (const auto& c : std::vector<Case>{{ControlCmd::volume_set, R"({"level":150})", ControlStatus::ok},
                                         {ControlCmd::idr, nullptr, ControlStatus::unsupported},
                                         {ControlCmd::input, R"({"inputId":7})", ControlStatus::error},
                                         {ControlCmd::key, R"({"keyCode":"HOME"})", ControlStatus::ok}})
    send(c);
  EXPECT_EQ(payloads_to(tv, "ssap://audio/setVolume"), (std::vector<std::string>{R"({"volume":100})"}));
  EXPECT_TRUE(payloads_to(tv, "ssap://tv/switchInput").empty());
  ASSERT_TRUE(tv.wait_for("recv", "pointer", 1, 5s));
  EXPECT_EQ(text_of(tv.events("recv", "pointer").front(), "text"), "type:button\nname:HOME\n\n");

  // Disconnected: both sockets closed, the status reset, commands unsupported again.
  status_->update([](Status& s) { s.tv.last_error = "old"; });
  EXPECT_FALSE(block_on(rt.on_command(cmd::DisconnectTv{})));
  EXPECT_EQ(tv_status(), tv::TvStatus{});
  EXPECT_TRUE(drain_events().empty());
  EXPECT_TRUE(tv.wait_for("close-received", "pointer", 1, 5s));
  EXPECT_TRUE(tv.wait_for("close-received", "ssap", 1, 5s));
  send({ControlCmd::volume_up, nullptr, ControlStatus::unsupported});
}

TEST_F(TvSession, AControlTheReceiverCannotDoIsCarriedOutByTheTv) {
  FakeTv tv;
  Runtime& rt = runtime();
  block_on(rt.connect_tv(device_for(tv, "127.0.0.1")));
  drain_events();
  const auto id = *Uuid::parse("8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a21");
  EXPECT_FALSE(block_on(rt.on_command(cmd::Control{{.cmd = ControlCmd::volume_up, .request_id = id}})));
  ASSERT_TRUE(rt.pending_controls().contains(id));

  log::Capture logs;
  block_on(rt.on_message(protocol::Message::create(
      protocol::ControlAckPayload{.request_id = id, .status = ControlStatus::unsupported})));
  EXPECT_EQ(payloads_to(tv, "ssap://audio/volumeUp"), (std::vector<std::string>{"{}"}));
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{fmt::format(
                R"({{"event":"tv-control-ack","request_id":"{}","status":"ok"}})", id.to_string())}));
  EXPECT_TRUE(
      logs.contains("INFO lumora_session: приёмник не поддержал команду, повтор через SSAP cmd=VolumeUp"))
      << logs.text();
  EXPECT_EQ(rt.pending_controls().size(), 0u);

  // Once acknowledged, the control is gone: a second "unsupported" finds nothing to retry.
  block_on(rt.on_message(protocol::Message::create(
      protocol::ControlAckPayload{.request_id = id, .status = ControlStatus::unsupported})));
  EXPECT_EQ(payloads_to(tv, "ssap://audio/volumeUp").size(), 1u);
  EXPECT_TRUE(drain_events().empty());
}

// The TV ends its sockets in turn: a key after the pointer socket's end goes out on a new one; the
// SSAP connection's end, found by the next command or by the tick, shows the TV disconnected with
// an error event, as a failed connect does.
TEST_F(TvSession, TheTvEndingItsSocketsShowsInTheStatusAndTheEvents) {
  FakeTv tv(FakeTvOptions{.scenario = R"({"pointer_close_after": 1,
      "uris": {"ssap://audio/volumeUp": "close",
               "ssap://audio/volumeDown": [{"send": {"type": "response", "id": "$id", "payload": {"returnValue": true}}},
                                           {"delay_ms": 50}, {"drop": true}]}})"});
  Runtime& rt = runtime();
  auto command = [&](ControlCmd cmd, const char* args = nullptr) {
    protocol::ControlPayload payload{.cmd = cmd, .request_id = Uuid::new_v4()};
    if (args) payload.args = *json::parse(args);
    EXPECT_FALSE(block_on(rt.on_command(cmd::TvControl{payload})));
    return payload.request_id;
  };
  auto ack = [](const Uuid& id, ControlStatus status) {
    return fmt::format(R"({{"event":"tv-control-ack","request_id":"{}","status":"{}"}})", id.to_string(),
                       json::wire_name(status));
  };
  const auto device = device_for(tv, "127.0.0.1");
  EXPECT_FALSE(block_on(rt.on_command(cmd::ConnectTv{device})));
  drain_events();

  auto home = command(ControlCmd::key, R"({"keyCode":"HOME"})");
  ASSERT_TRUE(tv.wait_for("closed", "pointer", 1, 5s));
  auto back = command(ControlCmd::key, R"({"keyCode":"BACK"})");
  EXPECT_EQ(drain_events(),
            (std::vector<std::string>{ack(home, ControlStatus::ok), ack(back, ControlStatus::ok)}));
  ASSERT_TRUE(tv.wait_for("recv", "pointer", 2, 5s));
  EXPECT_EQ(text_of(tv.events("recv", "pointer")[1], "text"), "type:button\nname:BACK\n\n");
  EXPECT_EQ(tv.events("open", "pointer").size(), 2u);
  EXPECT_TRUE(tv_status().connected);

  const std::string lost = "телевизор 127.0.0.1: соединение закрыто телевизором";
  const std::string error_event = fmt::format(R"({{"event":"error","message":"{}"}})", lost);
  auto up = command(ControlCmd::volume_up);
  EXPECT_EQ(drain_events(), (std::vector<std::string>{ack(up, ControlStatus::error), error_event}));
  EXPECT_FALSE(tv_status().connected);
  EXPECT_EQ(tv_status().last_error, lost);
  EXPECT_EQ(status_->snapshot().last_error, lost);
  auto after = command(ControlCmd::volume_up);
  EXPECT_EQ(drain_events(), (std::vector<std::string>{ack(after, ControlStatus::unsupported)}));

  // Dropped without a word after an answer: the tick finds it.
  EXPECT_FALSE(block_on(rt.on_command(cmd::ConnectTv{device})));
  ASSERT_TRUE(tv_status().connected);
  drain_events();
  auto down = command(ControlCmd::volume_down);
  EXPECT_EQ(drain_events(), (std::vector<std::string>{ack(down, ControlStatus::ok)}));
  ASSERT_TRUE(tv.wait_for("closed", "ssap", 2, 5s));
  std::vector<std::string> events;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        rt.tick();
        events = drain_events();
        return !events.empty();
      },
      5s));
  EXPECT_EQ(events, (std::vector<std::string>{error_event}));
  EXPECT_FALSE(tv_status().connected);
}

// --- the process's credential store on a Secret Service that does not store ---

using lg_ssap::test::SecretBus;
constexpr std::string_view kToFile = "системное хранилище недоступно, client-key ляжет в файл";

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

std::size_t count_of(const log::Capture& logs, std::string_view message) {
  const auto records = logs.records();
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.message == message; }));
}

// One process per case, with the bus and the service of its parameter: the store is chosen afresh
// in each, at its first TV operation. Keys that land in the file land in the bus's temporary home.
class TvStore : public TvSession, public ::testing::WithParamInterface<SecretBus::Service> {
 protected:
  void SetUp() override {
    TvSession::SetUp();
    lg_ssap::test::secret_bus(GetParam());
  }

  static std::filesystem::path key_file() {
    return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "lumora" / "lg-tv.json";
  }

  // Whether the process has settled on the file: the warning is logged once it has.
  static bool chose_the_file(const log::Capture& logs) { return count_of(logs, kToFile) > 0; }
};

// The first connect pairs (the user confirms on the TV) and launches the receiver within 15 s, the
// key lands in the private file with the warning, and a second connect in the same process pairs
// from that key without a prompt and without waiting on the service again.
TEST_P(TvStore, TheFirstConnectLaunchesWithTheKeyInTheFileAndTheNextNeedsNoPrompt) {
  lan();
  FakeTv tv(FakeTvOptions{.tls = true, .host = kLanAddress});
  const auto device = device_for(tv);
  log::Capture logs;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first connect" : "second connect");
    Runtime& rt = runtime("ws://127.0.0.1:8443/ws", false);
    registered("ROOM-1", "482913");
    const auto start = std::chrono::steady_clock::now();
    block_on(rt.connect_tv(device));
    const auto took = since(start);
    EXPECT_LT(took, round == 0 ? 15s : 3s);
    EXPECT_EQ(drain_events(),
              (std::vector<std::string>{
                  connected_event(device),
                  R"({"event":"tv-receiver-launched","host":"10.77.0.1","port":8443,"room":"482913"})"}));
    EXPECT_EQ(launches(tv).size(), static_cast<std::size_t>(round + 1));
    EXPECT_FALSE(tv_status().last_error);
  }
  EXPECT_EQ(tv.events("prompt").size(), 1u) << "the second connect used the key from the file";
  EXPECT_EQ(count_of(logs, kToFile), 1u) << logs.text();

  auto stored = lg_ssap::FileKeyStore::read_all(key_file());
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->count("tv-1"), 1u);
  EXPECT_EQ(stored->at("tv-1").client_key, "fake-key-1");
  EXPECT_EQ(stored->at("tv-1").fingerprint_sha256, testing::openssl_fingerprint(tv.cert()));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The services that keep the store's first answer waiting: one never answers, the other's prompt
// is dismissed after 3 s.
class TvStoreWait : public TvStore {};

// A stop 2 s into the store's wait (the service has not answered yet): "stopped" within 1 s, and
// nothing reaches the TV afterwards, not even once the store has settled on the file.
TEST_P(TvStoreWait, AStopDuringTheStoreWaitEndsTheSessionAtOnceAndNothingFollows) {
  lan();
  FakeTv tv(FakeTvOptions{.host = kLanAddress});
  log::Capture logs;
  SessionConfig config = SessionConfig::defaults();
  config.mode = LanMode{.port = 0, .tls = false};
  config.tv = device_for(tv);
  auto started = block_on(Session::start(config, SessionOptions{.make_tv = lg_ssap::lg_tv}));
  ASSERT_TRUE(started) << started.error();
  auto& events = started->events;
  bool registered = false;
  while (auto e = test::next_event(events, 10s)) {
    if (std::holds_alternative<event::Registered>(*e)) {
      registered = true;
      break;
    }
  }
  ASSERT_TRUE(registered);
  std::this_thread::sleep_for(2s);  // the TV's connect waits on the store from the registration on
  ASSERT_FALSE(chose_the_file(logs)) << "the store answered before the stop";

  const auto stop_at = std::chrono::steady_clock::now();
  auto stopping =
      std::async(std::launch::async, [&] { block_on(Session::stop(std::move(started->object))); });
  std::optional<std::chrono::milliseconds> stopped_after;
  while (auto e = test::next_event(events, 10s)) {
    EXPECT_FALSE(std::holds_alternative<event::Error>(*e)) << json::to_json(*e);
    if (std::holds_alternative<event::Stopped>(*e)) {
      stopped_after = since(stop_at);
      break;
    }
  }
  ASSERT_TRUE(stopped_after) << "no \"stopped\"";
  EXPECT_LT(*stopped_after, 1s);
  stopping.get();

  ASSERT_TRUE(testing::wait_until([&] { return chose_the_file(logs); }, 15s)) << logs.text();
  std::this_thread::sleep_for(1s);  // what an abandoned connect would do next, it would do now
  EXPECT_TRUE(tv.journal().empty()) << "the TV was contacted after the stop";
  EXPECT_FALSE(test::next_event(events, 100ms)) << "an event after \"stopped\"";
}

// A search with the TV on the network ends within 4 s even while the store has not answered (the
// TV is then listed without its paired mark); once the store has settled, the next search marks it
// from the key in the file.
TEST_P(TvStore, ASearchEndsInTimeAndMarksTheTvOnceTheStoreHasSettled) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"ip", "link", "set", "lo", "multicast", "on"},
        {"ip", "route", "add", "239.0.0.0/8", "dev", "lo"}})
    ASSERT_EQ(run(args).status, 0);
  FakeTv tv(FakeTvOptions{.ssdp_uuid = "store-tv"});
  ASSERT_TRUE(lg_ssap::FileKeyStore(key_file()).save("uuid:store-tv", {.client_key = "stored-key"}));
  log::Capture logs;
  const bool slow = GetParam() == SecretBus::Service::silent || GetParam() == SecretBus::Service::dismissing;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first search" : "after the store settled");
    lg_ssap::TvManager manager;
    const auto start = std::chrono::steady_clock::now();
    auto found = block_on(manager.discover(3s));
    EXPECT_LT(since(start), 4s);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].id, "uuid:store-tv");
    // A service that fails at once may have settled within the search's wait, or not.
    if (round == 1) {
      EXPECT_TRUE((*found)[0].paired);
    } else if (slow) {
      EXPECT_FALSE((*found)[0].paired);
    }
    ASSERT_TRUE(testing::wait_until([&] { return chose_the_file(logs); }, 15s)) << logs.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Services, TvStore,
                         ::testing::Values(SecretBus::Service::silent, SecretBus::Service::refusing,
                                           SecretBus::Service::dismissing,
                                           SecretBus::Service::activatable_keyring),
                         [](const auto& info) { return std::string(lg_ssap::test::name_of(info.param)); });
INSTANTIATE_TEST_SUITE_P(Services, TvStoreWait,
                         ::testing::Values(SecretBus::Service::silent, SecretBus::Service::dismissing),
                         [](const auto& info) { return std::string(lg_ssap::test::name_of(info.param)); });

}  // namespace
}  // namespace lumora::session
