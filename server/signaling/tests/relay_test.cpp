// The es-stream relay end to end: the test host with a relay listener, session tokens obtained
// over its WebSocket, and plain TCP clients on the relay (python3), plus the relay's own start
// failure and shutdown bound.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support.hpp"

namespace lumora::signaling {
namespace {
using namespace std::chrono_literals;
using testing::run;

TEST(Relay, PairsCopiesRefusesAndTimesOut) {
  auto server = test::host({"--relay-bind", "127.0.0.1:0", "--relay-handshake-ms", "1000", "--relay-pair-ms",
                            "1000", "--relay-idle-ms", "300"},
                           "info,lumora_signaling::ws=error,lumora_signaling::http=error");
  static const std::regex kRelay(R"(es-stream relay слушает local_addr=127\.0\.0\.1:(\d+))");
  std::string relay_port;
  while (auto line = server.read_line(10s)) {
    std::smatch m;
    if (std::regex_search(*line, m, kRelay)) {
      relay_port = m[1];
      break;
    }
  }
  ASSERT_FALSE(relay_port.empty());
  auto listening = test::wait_listening(server);
  ASSERT_TRUE(listening);
  auto result = run({"/usr/bin/python3", LUMORA_RELAY_SCENARIOS, "ws://" + listening->addr + "/ws",
                     "http://" + listening->addr + "/metrics", "127.0.0.1", relay_port},
                    {}, 80s);
  EXPECT_EQ(result.status, 0) << result.out;
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_for(5s), 0);
}

TEST(Relay, TakenPortFailsTheStartAndShutdownIsPrompt) {
  Config first;
  first.relay = RelayConfig{};
  auto running = test::start(first);
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->relay_addr());
  Config second;
  second.relay = RelayConfig{*running->relay_addr()};
  auto refused = test::start(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Address already in use");
  auto started = std::chrono::steady_clock::now();
  test::stop(std::move(*running));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace lumora::signaling
