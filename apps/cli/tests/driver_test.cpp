// lumora-cli as people and the end-to-end tests use it. Runs in a private network
// namespace (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lumora/protocol/json.hpp"
#include "lumora/session/records.hpp"
#include "lumora/testing/process.hpp"
#include "run_driver.hpp"

namespace lumora::session {
namespace {

using testing::ProcessOptions;
using testing::run;
using testing::TempDir;

testing::RunResult driver(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), LUMORA_CLI);
  // Set whatever the caller passes, because the tests read `out`.
  options.capture_stdout = true;
  return run(args, options);
}

TEST(Driver, DefaultConfigIsTheLibrarysDefault) {
  auto r = driver({"default-config"}, {.env = {{"COMPUTERNAME", "Desk"}}});
  ASSERT_EQ(r.status, 0);
  // The expected text is worked out in this process, which must see the same COMPUTERNAME as the
  // child did.
  setenv("COMPUTERNAME", "Desk", 1);
  EXPECT_EQ(r.out, json::to_json(SessionConfig::defaults()) + "\n");
  unsetenv("COMPUTERNAME");
}

TEST(Driver, LocalAddressesAndForgettingTheCaptureChoice) {
  auto r = driver({"local-ipv4s"});
  ASSERT_EQ(r.status, 0);
  // Loopback is the only interface in this namespace, and its address is not listed.
  EXPECT_EQ(r.out, "[]\n");

  TempDir state;
  std::filesystem::create_directories(state.path() / "lumora");
  for (const char* name : {"portal-restore-token", "portal-restore-token-window"})
    std::ofstream(state.path() / "lumora" / name) << "tok";
  r = driver({"forget-capture-choice"}, {.env = {{"XDG_STATE_HOME", state.path().string()}}});
  EXPECT_EQ(r.status, 0);
  // is_empty() throws when the path does not exist, so this also needs the directory itself to
  // survive; only the two token files go.
  EXPECT_TRUE(std::filesystem::is_empty(state.path() / "lumora"));
}

using test::RunDriver;

// Port 0 avoids clashes with a port in use, and the test picture without sound needs no screen or
// audio capture.
constexpr const char* kLanConfig =
    R"({"mode":{"mode":"lan","port":0,"tls":false},"device_name":"Desk","stream":{"video":{"kind":"test"},)"
    R"("audio":{"kind":"none"},"width":null,"height":null,"fps":30,"bitrate_kbps":2000,"timecode_overlay":false,)"
    R"("show_cursor":true,"stun_server":null,"encoder":null}})";

TEST(Driver, RunPrintsTheStatusAndEveryEventAndTakesCommands) {
  // A new network namespace starts with its loopback interface down.
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).status, 0);
  RunDriver d(kLanConfig);
  // The driver prints the Status before it starts the thread that prints events, so it comes ahead
  // of them all.
  auto status = json::decode_text<Status>(d.line(), json::kText);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ws_urls.empty()) << "only loopback in this namespace";
  EXPECT_EQ(d.line(), R"({"event":"signaling","state":"connected"})");
  EXPECT_TRUE(d.line().starts_with(R"({"event":"registered","room":")"));
  // No TV has been connected, so the answer is `unsupported`. The id sent as `requestId` comes
  // back as `request_id`, which ties the answer to the command.
  d.say("tv-control {\"cmd\":\"mute\",\"requestId\":\"8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a01\"}");
  EXPECT_EQ(
      d.line(),
      R"({"event":"tv-control-ack","request_id":"8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a01","status":"unsupported"})");
  // An unknown command brings only a complaint on standard error; the session goes on and still
  // takes the `stop` after it.
  d.say("no-such-command");
  d.say("stop");
  EXPECT_EQ(d.line(), R"({"event":"stopped"})");
  EXPECT_EQ(d.exit_status(), 0);
}

TEST(Driver, EndOfInputStopsTheSession) {
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).status, 0);
  RunDriver d(kLanConfig);
  EXPECT_TRUE(d.line().starts_with(R"({"signaling":)"));
  EXPECT_EQ(d.line(), R"({"event":"signaling","state":"connected"})");
  EXPECT_TRUE(d.line().starts_with(R"({"event":"registered","room":")"));
  // The driver's read then returns 0, which leaves the command loop and takes the same path as
  // `stop`, with status 0 again.
  d.close_input();
  EXPECT_EQ(d.line(), R"({"event":"stopped"})");
  EXPECT_EQ(d.exit_status(), 0);
}

TEST(Driver, RunFailsOnABadConfigOrATakenPort) {
  TempDir dir;
  // This is valid JSON but lacks keys such as `device_name` and `stream`. The command line itself
  // is fine, so the status is 1 and not 2.
  std::ofstream(dir.path() / "bad.json") << R"({"mode":{"mode":"lan","port":8443}})";
  EXPECT_EQ(driver({"run", "--config", (dir.path() / "bad.json").string()}, {.quiet = true}).status, 1);
  EXPECT_EQ(driver({"run", "--config", (dir.path() / "missing.json").string()}, {.quiet = true}).status, 1);

  boost::asio::io_context io;
  // Stays open to the end of the test and holds its port on all addresses, so the driver cannot
  // listen there.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
  std::string config = kLanConfig;
  // `"port":0` is 8 characters long; they give way to the port that is in use.
  config.replace(config.find(R"("port":0)"), 8, fmt::format(R"("port":{})", taken.local_endpoint().port()));
  std::ofstream(dir.path() / "taken.json") << config;
  EXPECT_EQ(driver({"run", "--config", (dir.path() / "taken.json").string()}, {.quiet = true}).status, 1);
}

TEST(Driver, RefusesCommandLinesItDoesNotKnow) {
  // The refusals come from different places: main() rejects the missing or unknown command and the
  // extra argument, while a bare `run` and `--conf` pass its count check and are turned down by
  // run_session().
  for (auto args : {std::vector<std::string>{},
                    {"nonsense"},
                    {"default-config", "extra"},
                    {"run"},
                    {"run", "--conf", "x"}})
    EXPECT_EQ(driver(args, {.quiet = true}).status, 2);
}

}  // namespace
}  // namespace lumora::session
