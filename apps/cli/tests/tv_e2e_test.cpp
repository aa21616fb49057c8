// A cast session driven through lumora-cli with an LG TV (the fake TV, over TLS): the TV
// is paired and the receiver started on it once the session is registered, remote commands reach
// it, and the session's stop closes it. Runs in a private network namespace with the desktop on a
// LAN of its own (scripts/in-netns); the TV's credentials go to a temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_tv.hpp"
#include "lumora/core/app.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/session/records.hpp"
#include "run_driver.hpp"

namespace lumora::session {
namespace {

using namespace std::chrono_literals;
using test::RunDriver;
using testing::FakeTv;
using testing::FakeTvOptions;
using testing::TempDir;
using testing::text_of;

// The TV's address on the LAN that scripts/in-netns lays out.
constexpr const char* kTvHost = "10.77.0.2";

std::string device_json(const FakeTv& tv) {
  return fmt::format(R"({{"id":"living-room","host":"{}","port":{},"tls":true,"paired":false}})", kTvHost,
                     tv.port());
}

std::string config(const std::string& tv, const std::filesystem::path& keystore) {
  return fmt::format(
      R"({{"mode":{{"mode":"lan","port":0,"tls":true}},"device_name":"Desk","tv":{},"tv_keystore":"{}",)"
      R"("stream":{{"video":{{"kind":"test"}},"audio":{{"kind":"none"}},"width":null,"height":null,"fps":30,)"
      R"("bitrate_kbps":2000,"timecode_overlay":false,"show_cursor":true,"stun_server":null,"encoder":null}}}})",
      tv, keystore.string());
}

json::Value parsed(const std::string& line) {
  auto value = json::parse(line);
  EXPECT_TRUE(value) << line;
  return value ? std::move(*value) : json::Value();
}

// The launch requests the TV got, their payloads as compact JSON.
std::vector<std::string> launches(const FakeTv& tv) {
  std::vector<std::string> out;
  for (const auto& m : tv.received())
    if (text_of(m, "uri") == "ssap://system.launcher/launch")
      out.push_back(json::to_string(*m.as_object()->find("payload")));
  return out;
}

bool listens(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

class TvSessionDriver : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path keystore = dir.path() / "tv" / "lg-tv.json";
  FakeTv tv{FakeTvOptions{.tls = true, .host = kTvHost}};
};

TEST_F(TvSessionDriver, AConfiguredTvIsPairedTheReceiverStartedAndCommanded) {
  RunDriver d(config(device_json(tv), keystore));
  auto status = json::decode_text<Status>(d.line(), json::kText);
  ASSERT_TRUE(status);
  EXPECT_EQ(d.line(), R"({"event":"signaling","state":"connected"})");
  auto registered = parsed(d.line());
  ASSERT_EQ(text_of(registered, "event"), "registered");
  const std::string room = text_of(registered, "pair_code");
  ASSERT_FALSE(room.empty());

  auto connected = parsed(d.line());
  ASSERT_EQ(text_of(connected, "event"), "tv-connected");
  EXPECT_EQ(json::to_string(*connected.as_object()->find("device")),
            json::to_string(parsed(device_json(tv))));
  auto launched = parsed(d.line());
  ASSERT_EQ(text_of(launched, "event"), "tv-receiver-launched") << json::to_string(launched);
  const auto* port = launched.as_object()->find("port");
  ASSERT_TRUE(port && port->as_uint());
  const auto session_port = static_cast<std::uint16_t>(*port->as_uint());
  EXPECT_EQ(json::to_string(launched),
            fmt::format(R"({{"event":"tv-receiver-launched","host":"{}","port":{},"room":"{}"}})", kTvHost,
                        session_port, room));
  // The port is the session's own signaling server, which speaks TLS.
  EXPECT_TRUE(listens(session_port));
  EXPECT_NE(std::ranges::find(status->ws_urls, fmt::format("wss://{}:{}/ws", kTvHost, session_port)),
            status->ws_urls.end());
  EXPECT_EQ(launches(tv), (std::vector<std::string>{fmt::format(
                              R"({{"id":"{}","params":{{"host":"{}","port":{},"room":"{}","tls":true}}}})",
                              kAppId, kTvHost, session_port, room)}));

  const char* id = "8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a31";
  d.say(fmt::format(R"(tv-control {{"cmd":"volume-set","requestId":"{}","args":{{"level":150}}}})", id));
  EXPECT_EQ(d.line(), fmt::format(R"({{"event":"tv-control-ack","request_id":"{}","status":"ok"}})", id));
  bool volume_set = false;
  for (const auto& m : tv.received())
    volume_set |= text_of(m, "uri") == "ssap://audio/setVolume" &&
                  json::to_string(*m.as_object()->find("payload")) == R"({"volume":100})";
  EXPECT_TRUE(volume_set);

  d.say("stop");
  EXPECT_EQ(d.line(), R"({"event":"stopped"})");
  EXPECT_EQ(d.exit_status(), 0);
  EXPECT_TRUE(tv.wait_for("close-received", "ssap", 1, 5s)) << "the stop closes the TV's connection";

  // Paired once, in the session's own store: the issued key and the TV's certificate.
  auto stored = lg_ssap::FileKeyStore::read_all(keystore);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->count("living-room"), 1u);
  EXPECT_EQ(stored->at("living-room").client_key, "fake-key-1");
  EXPECT_EQ(stored->at("living-room").fingerprint_sha256, testing::openssl_fingerprint(tv.cert()));
  EXPECT_EQ(tv.events("prompt").size(), 1u);
}

TEST_F(TvSessionDriver, ATvConnectedByCommandIsLaunchedInTheRegisteredSession) {
  RunDriver d(config("null", keystore));
  ASSERT_TRUE(json::decode_text<Status>(d.line(), json::kText));
  EXPECT_EQ(d.line(), R"({"event":"signaling","state":"connected"})");
  auto registered = parsed(d.line());
  ASSERT_EQ(text_of(registered, "event"), "registered");

  d.say("connect-tv " + device_json(tv));
  EXPECT_EQ(text_of(parsed(d.line()), "event"), "tv-connected");
  auto launched = parsed(d.line());
  EXPECT_EQ(text_of(launched, "event"), "tv-receiver-launched");
  EXPECT_EQ(text_of(launched, "room"), text_of(registered, "pair_code"));
  EXPECT_EQ(launches(tv).size(), 1u);

  d.say("disconnect-tv");
  EXPECT_TRUE(tv.wait_for("close-received", "ssap", 1, 5s));
  const char* id = "8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a32";
  d.say(fmt::format(R"(tv-control {{"cmd":"mute","requestId":"{}"}})", id));
  EXPECT_EQ(d.line(),
            fmt::format(R"({{"event":"tv-control-ack","request_id":"{}","status":"unsupported"}})", id));
  d.close_input();
  EXPECT_EQ(d.line(), R"({"event":"stopped"})");
  EXPECT_EQ(d.exit_status(), 0);
  EXPECT_TRUE(lg_ssap::FileKeyStore::read_all(keystore)->count("living-room"));
}

// The user has not answered the TV's pairing prompt yet when the cast is stopped: the stop gives
// the pairing up at once, and nothing is launched on the TV when it would have been accepted.
TEST_F(TvSessionDriver, AStopDuringThePairingPromptLaunchesNothing) {
  FakeTv held{FakeTvOptions{.tls = true, .host = kTvHost, .scenario = R"({"prompt_ms":4000})"}};
  RunDriver d(config(device_json(held), keystore));
  ASSERT_TRUE(json::decode_text<Status>(d.line(), json::kText));
  EXPECT_EQ(d.line(), R"({"event":"signaling","state":"connected"})");
  EXPECT_EQ(text_of(parsed(d.line()), "event"), "registered");
  ASSERT_TRUE(held.wait_for("prompt", "ssap", 1, 10s)) << "the TV shows its prompt";

  const auto asked = std::chrono::steady_clock::now();
  d.say("stop");
  EXPECT_EQ(d.line(), R"({"event":"stopped"})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the stop waited for the prompt's answer";
  EXPECT_EQ(d.exit_status(), 0);
  // Past the moment the prompt would have been accepted.
  std::this_thread::sleep_for(4500ms);
  EXPECT_TRUE(launches(held).empty());
  auto stored = lg_ssap::FileKeyStore::read_all(keystore);
  EXPECT_TRUE(!stored || stored->empty()) << "no key was kept from the given-up pairing";
}

}  // namespace
}  // namespace lumora::session
