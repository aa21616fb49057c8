// Discovery against real avahi-daemons: run by mdns-hosts on host B, while host A publishes
// "Kitchen" (port 47000, platform=androidtv ver=1.2) and "Attic" (port 47001, platform=).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lumora/core/env.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/session/receivers.hpp"

namespace lumora::session::receivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(MdnsDiscovery, FindsTheReceiversPublishedOnTheOtherHost) {
  const auto peer = env_var("LUMORA_MDNS_PEER");
  if (!peer) GTEST_SKIP() << "runs inside mdns-hosts";
  auto found = asio::co_spawn(runtime::pool(), discover(3000ms), asio::use_future).get();
  ASSERT_TRUE(found) << found.error();
  const std::vector<Receiver> want{
      {"Attic._lumora._tcp.local.", "Attic", *peer, 47001, "", std::nullopt},
      {"Kitchen._lumora._tcp.local.", "Kitchen", *peer, 47000, "androidtv", "1.2"},
  };
  EXPECT_EQ(json::to_json(*found), json::to_json(want));
}

}  // namespace
}  // namespace lumora::session::receivers
