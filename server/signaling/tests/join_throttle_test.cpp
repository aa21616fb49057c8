// Failed joins per address, on a clock of the test's own.

#include "lumora/signaling/join_throttle.hpp"

#include <gtest/gtest.h>

namespace lumora::signaling {
namespace {
using namespace std::chrono_literals;
using boost::asio::ip::make_address;

TEST(JoinThrottle, AnAddressThatMissesWaitsAndOthersDoNot) {
  JoinThrottle throttle;
  auto t = JoinThrottle::Clock::time_point{} + 1h;
  auto guesser = make_address("192.0.2.7");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(throttle.wait(guesser, t), 0s) << i;
    throttle.failed(guesser, t);
  }
  EXPECT_EQ(throttle.wait(guesser, t), 3s);
  EXPECT_EQ(throttle.wait(make_address("192.0.2.8"), t), 0s);
  // The same host over IPv4 mapped into IPv6, and another host of the same IPv6 /64 prefix.
  EXPECT_EQ(throttle.wait(make_address("::ffff:192.0.2.7"), t), 3s);
  for (int i = 0; i < 5; ++i) throttle.failed(make_address("2001:db8::1"), t);
  EXPECT_EQ(throttle.wait(make_address("2001:db8::2:3"), t), 3s);
  EXPECT_EQ(throttle.wait(make_address("2001:db8:0:1::1"), t), 0s);

  // One more miss every 3 s: twenty a minute.
  int misses = 0;
  for (auto now = t; now <= t + 60s; now += 100ms) {
    if (throttle.wait(guesser, now) == 0s) {
      throttle.failed(guesser, now);
      ++misses;
    }
  }
  EXPECT_EQ(misses, 20);
}

TEST(JoinThrottle, ForgottenAddressesAreDroppedAndTheMapIsBounded) {
  JoinThrottle throttle;
  auto t = JoinThrottle::Clock::time_point{} + 1h;
  auto address = [](std::uint32_t i) { return boost::asio::ip::address(boost::asio::ip::address_v4(i)); };
  for (std::uint32_t i = 0; i < JoinThrottle::kMaxAddresses + 100; ++i) throttle.failed(address(i), t);
  EXPECT_EQ(throttle.size(), JoinThrottle::kMaxAddresses + 1);
  // The addresses beyond the bound share one allowance, which they have used up.
  EXPECT_GT(throttle.wait(address(JoinThrottle::kMaxAddresses + 1000), t), 0s);
  EXPECT_EQ(throttle.wait(address(1), t), 0s);

  // One miss is forgotten after 3 s; the next new address sweeps out what is forgotten.
  throttle.failed(make_address("198.51.100.1"), t + 3s);
  EXPECT_EQ(throttle.size(), 2u);
}

}  // namespace
}  // namespace lumora::signaling
