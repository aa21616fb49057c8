/*
 * Tests a mutex for coroutines on thread pools: first come, first served, one holder at a time,
 * and a cancelled waiter that leaves the queue without blocking the next. The tests take the lock
 * first, let coroutines queue behind it, confirm the queue length and only then release or cancel,
 * so the outcome does not depend on thread timing. The last test checks a value guarded by such a
 * lock.
 */
#include "lumora/core/async_mutex.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace lumora {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits (bounded) until `n` coroutines queue on the mutex.
bool wait_for_waiters(const AsyncMutex& m, std::size_t n) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (m.waiting() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AsyncMutexTest, WaitersAreServedInArrivalOrderOnAPool) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  // Held by the test itself, so all 16 coroutines must queue before one can enter.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());

  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> all_done;
  std::atomic<int> remaining{16};
  for (int i = 0; i < 16; ++i) {
    // Queue one at a time, so arrival order is known.
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          // fetch_add returns the count before the addition, so anything but 0 means another
          // coroutine is already inside.
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          // Suspending with the lock held frees the pool thread for other coroutines, which would
          // show up as an overlap if the lock let them in.
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
          // Lowered while `guard` is still held; after its release the next holder could enter
          // first and count as an overlap.
          inside.fetch_sub(1);
        },
        [&](std::exception_ptr) {
          // Runs after the coroutine body has ended and its guard is gone, which lets the test
          // expect a free mutex once all are done.
          if (--remaining == 0) all_done.set_value();
        });
    ASSERT_TRUE(wait_for_waiters(mutex, static_cast<std::size_t>(i + 1)));
  }
  first->unlock();
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  std::vector<int> want(16);
  for (int i = 0; i < 16; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, want);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(mutex.try_lock()) << "free again after the last waiter";
}

TEST(AsyncMutexTest, ACancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  asio::thread_pool pool(2);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  std::promise<std::string> cancelled;
  asio::co_spawn(
      pool, [&]() -> asio::awaitable<void> { co_await mutex.lock(); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        try {
          // The exception is rethrown to read its error code; a null pointer would mean the lock
          // was granted.
          if (e) std::rethrow_exception(e);
          cancelled.set_value("locked");
        } catch (const boost::system::system_error& error) {
          cancelled.set_value(error.code() == asio::error::operation_aborted ? "aborted" : error.what());
        }
      }));
  ASSERT_TRUE(wait_for_waiters(mutex, 1));
  std::promise<void> second;
  asio::co_spawn(
      pool, [&]() -> asio::awaitable<void> { co_await mutex.lock(); },
      [&](std::exception_ptr) { second.set_value(); });
  ASSERT_TRUE(wait_for_waiters(mutex, 2));

  // Both waiters are queued by now, so the cancel removes the one at the head of the queue.
  asio::post(pool, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "aborted");
  // The lock is still held here, so the second waiter must remain queued until the unlock below.
  EXPECT_EQ(mutex.waiting(), 1u);
  held->unlock();
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncGuardedTest, TheValueIsReachedUnderTheLock) {
  asio::thread_pool pool(4);
  AsyncGuarded<int> counter(0);
  std::promise<void> done;
  std::atomic<int> remaining{200};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto value = co_await counter.lock();
          // Read, suspend, write back: without the lock two coroutines could both read 7 and both
          // write 8. A final count of 200 shows that no update was lost.
          int seen = *value;
          asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
          co_await t.async_wait(asio::use_awaitable);
          *value = seen + 1;
        },
        [&](std::exception_ptr) {
          if (--remaining == 0) done.set_value();
        });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::promise<int> result;
  asio::co_spawn(
      pool, [&]() -> asio::awaitable<void> { result.set_value(*co_await counter.lock()); }, asio::detached);
  EXPECT_EQ(result.get_future().get(), 200);
}

}  // namespace
}  // namespace lumora
