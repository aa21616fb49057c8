#include "ticker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "lumora/core/runtime.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes `count` ticks of a `period` ticker; before taking the tick numbered `late_index` it sleeps
// `late_by`. A tick's time is read just before the `take()` that takes it: the ticker schedules
// the next tick from inside `take()`, so a time read after it would count a preemption of this
// thread between the two against the period.
std::vector<Clock::duration> tick_times(int count, int late_index, Clock::duration late_by,
                                        Clock::duration period = 100ms) {
  auto strand = asio::make_strand(runtime::executor());
  auto task = [&]() -> asio::awaitable<std::vector<Clock::duration>> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Notify>(ex);
    const auto start = Clock::now();
    Ticker ticker(ex, period, wake);
    std::vector<Clock::duration> times;
    while (static_cast<int>(times.size()) < count) {
      if (static_cast<int>(times.size()) == late_index) {
        asio::steady_timer sleep(ex, late_by);
        co_await sleep.async_wait(asio::use_awaitable);
        late_index = -1;
      }
      const auto now = Clock::now();
      if (ticker.take()) {
        times.push_back(now - start);
        continue;
      }
      co_await wake->wait();
    }
    co_return times;
  };
  return asio::co_spawn(strand, task(), asio::use_future).get();
}

TEST(Ticker, FirstTickAtOnceThenOnePeriodApart) {
  // A long period tells "at once" from "after one period" even on a loaded machine.
  EXPECT_LT(tick_times(1, -1, {}, 30s)[0], 10s);
  auto times = tick_times(4, -1, {});
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 100ms) << i;
}

TEST(Ticker, ALateTickDelaysTheScheduleInsteadOfBursting) {
  // The second tick is taken 350 ms late: the one after comes a full period later, and no
  // missed tick follows at once.
  auto times = tick_times(4, 1, 350ms);
  EXPECT_GE(times[1], 350ms);
  EXPECT_GE(times[2] - times[1], 100ms);
  EXPECT_GE(times[3] - times[2], 100ms);
}

}  // namespace
}  // namespace lumora::session
