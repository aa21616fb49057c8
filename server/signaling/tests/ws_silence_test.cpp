// A receiver that answers no pings and stays silent keeps its place in the room: the server sends
// it nothing of its own and never times it out.

#include <gtest/gtest.h>
#include <signal.h>

#include "support.hpp"

namespace lumora::signaling {
namespace {
using namespace std::chrono_literals;

TEST(WsSilence, SilentReceiverStaysInItsRoom) {
  auto server = test::host({}, "info,lumora_signaling::ws=error,lumora_signaling::http=error");
  auto listening = test::wait_listening(server);
  ASSERT_TRUE(listening);
  auto result = testing::run({"/usr/bin/python3", LUMORA_WS_FAULTS, "silence",
                              "ws://" + listening->addr + "/ws", "http://" + listening->addr + "/metrics"},
                             {}, 220s);
  EXPECT_EQ(result.status, 0) << result.out;
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_for(5s), 0);
}

}  // namespace
}  // namespace lumora::signaling
