/*
 * Checks that a coroutine receives what other threads send, in order and up to the close, that one
 * Notify can serve two channels, and that cancelling ends a wait. The first test crosses real
 * threads; the other two run on a single io_context thread, which makes their order of events
 * predictable.
 */
#include "lumora/core/async_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>
#include <vector>

namespace lumora {
namespace {

namespace asio = boost::asio;

TEST(AsyncChannel, RecvAsyncGetsValuesFromOtherThreadsInOrderAndEndsAfterClose) {
  asio::thread_pool pool(2);
  auto ch = make_channel<int>();
  auto got = asio::co_spawn(
      pool,
      [ch]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await recv_async(*ch)) out.push_back(*v);
        co_return out;
      },
      asio::use_future);
  std::thread producer([ch] {
    // The close follows the last send at once, so receiving all 5000 values shows that closing
    // discards nothing still queued.
    for (int i = 0; i < 5000; ++i) ch->send(i);
    ch->close();
  });
  producer.join();
  auto values = got.get();
  ASSERT_EQ(values.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(values[i], i);
  pool.join();
}

// One notify over two channels: a wake that arrives while the consumer is busy is kept, and the
// consumer decides the order in which it looks at its sources.
TEST(AsyncChannel, OneNotifyServesSeveralChannelsWithoutLosingAWake) {
  asio::io_context io;
  auto high = make_channel<std::string>();
  auto low = make_channel<std::string>();
  low->send("early");  // before the waker is attached: set_waker wakes at once
  auto notify = std::make_shared<Notify>(io.get_executor());
  high->set_waker(notify);
  low->set_waker(notify);
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          // Each value taken leads back to this check, so "urgent" overtakes "second" although it
          // was sent later.
          if (auto v = high->try_recv()) {
            seen.push_back("high:" + *v);
            continue;
          }
          if (auto v = low->try_recv()) {
            seen.push_back("low:" + *v);
            if (*v == "early") {
              // Both arrive while the consumer is not waiting.
              low->send("second");
              high->send("urgent");
            }
            continue;
          }
          // Reached only when both channels gave nothing; without this exit the coroutine would
          // wait again after the close, with no sender left.
          if (high->drained() && low->drained()) co_return;
          if (!co_await notify->wait()) co_return;
        }
      },
      asio::detached);
  // Closing wakes the consumer a last time, so it finds both channels drained and returns, and
  // io.run() can end.
  asio::post(io, [&] {
    high->close();
    low->close();
  });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"low:early", "high:urgent", "low:second"}));
}

TEST(AsyncChannel, CancelEndsAWait) {
  asio::io_context io;
  auto notify = std::make_shared<Notify>(io.get_executor());
  // Starts as true, so that only a wait that returned false can pass the test.
  bool result = true;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await notify->wait(); }, asio::detached);
  asio::steady_timer t(io, std::chrono::milliseconds(10));
  // The delay lets the coroutine suspend in wait() before the cancel arrives.
  t.async_wait([&](auto) { notify->cancel(); });
  io.run();
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace lumora
