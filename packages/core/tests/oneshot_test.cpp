#include "lumora/core/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumora/core/async_oneshot.hpp"

namespace lumora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Several coroutines await one shot (as the tasks of a transport await its stop), whether it is
// set before they wait or while they wait, from a thread of its own.
TEST(OneShot, EveryAwaitingCoroutineSeesTheValueSetBeforeOrDuringItsWait) {
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "set before the wait" : "set during the wait");
    asio::thread_pool pool(2);
    auto shot = std::make_shared<OneShot<std::string>>();
    if (early) shot->set("ready");
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < 3; ++i)
      waits.push_back(asio::co_spawn(pool, wait_async(*shot, 10s), asio::use_future));
    std::thread setter;
    if (!early)
      setter = std::thread([shot] {
        std::this_thread::sleep_for(20ms);
        shot->set("ready");
      });
    const auto started = Clock::now();
    for (auto& w : waits) {
      ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(w.get());
    }
    EXPECT_LT(Clock::now() - started, 2s);
    if (setter.joinable()) setter.join();
    EXPECT_EQ(shot->take(), "ready");
    EXPECT_EQ(shot->take(), std::nullopt) << "one consumer takes the value";
    pool.join();
  }
}

// A plain thread waits with a bound, and a value that comes inside it ends the wait at once.
TEST(OneShot, BlockingWaitEndsWithTheValueOrAtItsBound) {
  OneShot<int> never;
  auto started = Clock::now();
  EXPECT_FALSE(never.wait_for(50ms));
  EXPECT_GE(Clock::now() - started, 50ms);
  EXPECT_EQ(never.take(), std::nullopt);

  OneShot<int> later;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    later.set(7);
  });
  started = Clock::now();
  EXPECT_TRUE(later.wait_for(10s));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(later.take(), 7);
  setter.join();
}

// The first value wins; a second answer (a late reply after an error path) is refused and dropped.
TEST(OneShot, ASecondSetIsRefusedAndTheFirstValueStays) {
  OneShot<std::string> shot;
  EXPECT_FALSE(shot.is_set());
  EXPECT_EQ(shot.take(), std::nullopt);
  EXPECT_TRUE(shot.set("first"));
  EXPECT_FALSE(shot.set("second"));
  EXPECT_EQ(shot.take(), "first");
  EXPECT_FALSE(shot.set("third"));
  EXPECT_TRUE(shot.is_set());

  OneShot<> flag;
  EXPECT_TRUE(flag.set());
  EXPECT_FALSE(flag.set());
  EXPECT_TRUE(flag.wait_for(0ms));
}

// The awaited forms end without a value at their deadline and when the awaiting operator's other
// branch wins; neither holds the worker meanwhile: on a context of one thread a ticker keeps
// running through the whole wait.
TEST(OneShot, AwaitEndsAtItsDeadlineOrCancellationWithoutHoldingTheThread) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    bool cancelled;  // by a racing timer instead of the wait's own bound
  };
  for (const Case& c : {Case{"deadline", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto shot = std::make_shared<OneShot<int>>();
    std::atomic<int> ticks{0};
    bool done = false;
    std::optional<bool> got;
    Clock::duration waited{};
    // The ticker goes first, so its first timer is always due before the wait's bound: however
    // late a loaded machine runs this thread, that tick completes before the wait ends unless the
    // wait holds the thread.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(io);
          while (!done) {
            ++ticks;
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto started = Clock::now();
          if (c.cancelled) {
            asio::steady_timer racer(io, 100ms);
            auto result = co_await (wait_async(*shot) || racer.async_wait(asio::use_awaitable));
            EXPECT_EQ(result.index(), 1u);
            if (result.index() == 0) got = std::get<0>(result);
          } else {
            got = co_await wait_async(*shot, 100ms);
          }
          waited = Clock::now() - started;
          done = true;
        },
        asio::detached);
    io.run_for(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(got, c.cancelled ? std::nullopt : std::optional(false));
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2s);
    EXPECT_GE(ticks.load(), 2) << "the thread was held during the wait";
    // A setter that comes after the waiter left is harmless, also once the context is gone.
    io.stop();
    EXPECT_TRUE(shot->set(1));
  }
}

// Neither side has to outlive the other: a shot dropped unset destroys nothing it never held, and
// one dropped with a value nobody took destroys that value once.
TEST(OneShot, DestroyedWithOrWithoutAValue) {
  auto value = std::make_shared<int>(1);
  {
    OneShot<std::shared_ptr<int>> unset;
    EXPECT_FALSE(unset.wait_for(1ms));
  }
  {
    OneShot<std::shared_ptr<int>> untaken;
    untaken.set(value);
    EXPECT_EQ(value.use_count(), 2);
  }
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace lumora
