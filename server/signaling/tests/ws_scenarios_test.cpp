// The signaling protocol end to end: the test host program serving a WebSocket client that nobody
// here wrote (python3-websockets), over ws and over wss, with the session tokens checked by
// python3-jwt under the host's configured secret; and the WebSocket layer's limits and faults, shown
// with a bare client that answers neither pings nor close frames; and peers that flood the server.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>

#include "support.hpp"

namespace lumora::signaling {
namespace {
using namespace std::chrono_literals;
using testing::run;
using testing::TempDir;

// The flood scripts weigh the host's resident memory. Under AddressSanitizer a freed block stays in
// its quarantine (256 MB by default) and so in the process's memory, which then grows with every
// byte the flood made the host handle rather than with what the host still holds; a quarantine of
// 1 MB keeps use-after-free checks and lets the memory measure the host.
std::map<std::string, std::string> weighed_host_env() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  if (!asan) return {};
  return {{"ASAN_OPTIONS", std::string(asan) + ":quarantine_size_mb=1"}};
}

// Each script runs against one host, plain or over TLS; `args` come before the URLs.
void run_scripts(bool tls, const std::vector<std::vector<std::string>>& scripts,
                 std::map<std::string, std::string> host_env = {}) {
  TempDir dir;
  auto secret = dir.path() / "jwt.secret";
  test::write_file(secret, "scenario secret, read from a file");
  std::vector<std::string> flags{"--jwt-secret-file", secret.string()};
  auto cert = dir.path() / "cert.pem";
  if (tls) {
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-keyout", (dir.path() / "key.pem").string(), "-out", cert.string(), "-subj",
                   "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"},
                  {.quiet = true})
                  .status,
              0);
    flags.insert(flags.end(), {"--tls-cert", cert.string(), "--tls-key", (dir.path() / "key.pem").string()});
  }
  auto server =
      test::host(flags, "info,lumora_signaling::ws=error,lumora_signaling::http=error", std::move(host_env));
  auto listening = test::wait_listening(server);
  ASSERT_TRUE(listening);
  std::string scheme = tls ? "s" : "";
  for (const auto& script : scripts) {
    std::vector<std::string> argv{"/usr/bin/python3"};
    argv.insert(argv.end(), script.begin(), script.end());
    argv.insert(argv.end(), {"ws" + scheme + "://" + listening->addr + "/ws",
                             "http" + scheme + "://" + listening->addr + "/metrics"});
    if (script.front() == LUMORA_WS_SCENARIOS) argv.push_back(secret.string());
    if (tls) argv.push_back(cert.string());
    auto result = run(argv, {.env = {{"HOST_PID", std::to_string(server.pid())}}}, 240s);
    EXPECT_EQ(result.status, 0) << result.out;
  }
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_for(5s), 0);
}

const std::vector<std::vector<std::string>> kScenarios{{LUMORA_WS_SCENARIOS}, {LUMORA_WS_FAULTS, "faults"}};

TEST(WsScenarios, PlainWebSocket) { run_scripts(false, kScenarios); }
TEST(WsScenarios, WebSocketOverTls) { run_scripts(true, kScenarios); }

// Each on a host of its own, whose memory and failure counts no other script touches.
TEST(WsFloods, PingerThatNeverReads) {
  for (bool tls : {false, true}) run_scripts(tls, {{LUMORA_WS_FLOODS, "pings"}}, weighed_host_env());
}
TEST(WsFloods, GuessesFromOneAddress) { run_scripts(false, {{LUMORA_WS_FLOODS, "guesses"}}); }

}  // namespace
}  // namespace lumora::signaling
