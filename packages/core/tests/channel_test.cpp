/*
 * Exercises a channel between two threads: order, draining after the close, a refused late send
 * and a bounded wait.
 */
#include "lumora/core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lumora {
namespace {

TEST(Channel, DeliversInOrderAcrossThreadsAndDrainsAfterClose) {
  auto ch = make_channel<int>();
  std::thread producer([ch] {
    for (int i = 0; i < 1000; ++i) ch->send(i);
    // Closing after the last send lets the receiver take what is queued before an empty result
    // ends its loop.
    ch->close();
  });
  int expected_next = 0;
  while (auto v = ch->recv()) EXPECT_EQ(*v, expected_next++);
  producer.join();
  EXPECT_EQ(expected_next, 1000);
  EXPECT_FALSE(ch->send(1));
}

TEST(Channel, BoundedWaitReturnsNothingOnTimeout) {
  Channel<int> ch;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.recv_for(std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

}  // namespace
}  // namespace lumora
