// Discovery against real avahi-daemons: run by mdns-hosts on host B, while host A publishes
// "Kitchen" (port 47000, platform=androidtv ver=1.2) and "Attic" (port 47001, platform=). The
// session driver searches as the interface's discover_receivers does.

#include <gtest/gtest.h>

#include "lumora/core/env.hpp"
#include "lumora/session/receivers.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::session::receivers {
namespace {

using namespace std::chrono_literals;

TEST(MdnsDiscovery, TheDriverFindsTheReceiversPublishedOnTheOtherHost) {
  const auto peer = env_var("LUMORA_MDNS_PEER");
  if (!peer) GTEST_SKIP() << "runs inside mdns-hosts";
  const auto begin = std::chrono::steady_clock::now();
  auto found = testing::run({LUMORA_CLI, "discover", "--timeout-ms", "3000"}, {}, 20s);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(found.status, 0) << found.out;
  const std::vector<Receiver> want{
      {"Attic._lumora._tcp.local.", "Attic", *peer, 47001, "", std::nullopt},
      {"Kitchen._lumora._tcp.local.", "Kitchen", *peer, 47000, "androidtv", "1.2"},
  };
  EXPECT_EQ(found.out, json::to_json(want) + "\n");
  EXPECT_GE(took, 3s);  // the whole window: the daemon's stream of events does not end by itself
}

// Needs no fixture: the driver's answers without a daemon and to a command line it cannot read.
TEST(MdnsDiscovery, TheDriverReportsAMissingDaemonAndRefusesBadWindows) {
  testing::TempDir dir;
  const std::string no_bus = "unix:path=" + (dir.path() / "none").string();
  auto missing =
      testing::run({"/bin/sh", "-c", "exec \"$0\" discover --timeout-ms 100 2>&1", LUMORA_CLI},
                   {.env = {{"DBUS_SYSTEM_BUS_ADDRESS", no_bus}}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "lumora-cli: discover: mDNS недоступен: Daemon not running\n");
  for (std::vector<std::string> bad : {std::vector<std::string>{"--timeout-ms", "-5"},
                                       {"--timeout-ms", "3s"},
                                       {"--timeout-ms"},
                                       {"--timeout", "5"}}) {
    bad.insert(bad.begin(), {LUMORA_CLI, "discover"});
    EXPECT_EQ(testing::run(bad, {.env = {{"DBUS_SYSTEM_BUS_ADDRESS", no_bus}}, .quiet = true}).status, 2);
  }
}

}  // namespace
}  // namespace lumora::session::receivers
