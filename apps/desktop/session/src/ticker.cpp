/*
 * Wakes its owner periodically without piling up ticks. tick_loop marks a tick as due, wakes the
 * owner's Notify and then waits until take has collected it. The loop shares State, so State can
 * outlive the Ticker until the loop ends.
 */
#include "ticker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumora::session {

namespace asio = boost::asio;

struct Ticker::State {
  // next starts at the present, so the first tick is due at once.
  State(asio::any_io_executor ex, std::chrono::steady_clock::duration p, std::shared_ptr<Notify> w)
      : timer(ex), taken(ex), period(p), wake(std::move(w)), next(std::chrono::steady_clock::now()) {}
  asio::steady_timer timer;
  Notify taken;
  std::chrono::steady_clock::duration period;
  std::shared_ptr<Notify> wake;
  std::chrono::steady_clock::time_point next;
  bool due = false;
  bool stopped = false;
};

namespace {

asio::awaitable<void> tick_loop(std::shared_ptr<Ticker::State> s) {
  while (!s->stopped) {
    s->timer.expires_at(s->next);
    auto [ec] = co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || s->stopped) break;
    s->due = true;
    s->wake->wake();
    if (!co_await s->taken.wait()) break;
  }
}

}  // namespace

Ticker::Ticker(asio::any_io_executor executor, std::chrono::steady_clock::duration period,
               std::shared_ptr<Notify> wake)
    : state_(std::make_shared<State>(executor, period, std::move(wake))) {
  asio::co_spawn(executor, tick_loop(state_), asio::detached);
}

Ticker::~Ticker() {
  // Set before the cancels, for a timer wait that has already completed without an error.
  state_->stopped = true;
  state_->timer.cancel();
  state_->taken.cancel();
}

bool Ticker::take() {
  if (!state_->due) return false;
  state_->due = false;
  // Counted from the collection: with a 100 ms period, a tick taken 30 ms late puts the next one
  // 130 ms after it fell due. Set before the wake, as the loop then reads it.
  state_->next = std::chrono::steady_clock::now() + state_->period;
  state_->taken.wake();
  return true;
}

}  // namespace lumora::session
