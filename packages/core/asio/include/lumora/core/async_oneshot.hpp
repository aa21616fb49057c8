#pragma once
// Awaiting a `OneShot` (oneshot.hpp) from an Asio coroutine (link lumora_asio): the coroutine is
// suspended, never the worker that runs it, so a pool of one thread goes on serving other tasks
// while the value is on its way.
//
//   if (!co_await wait_async(*reply, 5s)) co_return fail("no answer");
//   co_return *reply->take();
//
// Both forms end early when the wait is cancelled through the coroutine's cancellation slot (an
// awaitable operator that another branch won, a stop), and then return false as for a time-out;
// a caller that must tell the two apart looks at its cancellation state.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>

#include "lumora/core/async_channel.hpp"
#include "lumora/core/oneshot.hpp"

namespace lumora {

namespace detail {

// Attaches a waiter's `Notify` to the shot for the wait's length, on every path out of it.
template <class T>
class OneShotWaiter {
 public:
  OneShotWaiter(OneShot<T>& shot, std::shared_ptr<Notify> notify) : shot_(shot), notify_(std::move(notify)) {
    shot_.add_waker(notify_);
  }
  ~OneShotWaiter() { shot_.remove_waker(notify_); }
  OneShotWaiter(const OneShotWaiter&) = delete;
  OneShotWaiter& operator=(const OneShotWaiter&) = delete;

 private:
  OneShot<T>& shot_;
  std::shared_ptr<Notify> notify_;
};

}  // namespace detail

// Returns true once `shot` is set (at once when it already is), false when the wait is cancelled.
template <class T>
boost::asio::awaitable<bool> wait_async(OneShot<T>& shot) {
  if (shot.is_set()) co_return true;
  auto notify = std::make_shared<Notify>(co_await boost::asio::this_coro::executor);
  detail::OneShotWaiter<T> attached(shot, notify);
  while (!shot.is_set()) {
    if (!co_await notify->wait()) break;
  }
  co_return shot.is_set();
}

// As above, and false when `limit` passes first.
template <class T, class Rep, class Period>
boost::asio::awaitable<bool> wait_async(OneShot<T>& shot, std::chrono::duration<Rep, Period> limit) {
  if (shot.is_set()) co_return true;
  auto executor = co_await boost::asio::this_coro::executor;
  auto notify = std::make_shared<Notify>(executor);
  boost::asio::steady_timer timer(executor, limit);
  // The time-out ends the wait as a cancellation would; the handler keeps the flag alive.
  timer.async_wait([notify](boost::system::error_code ec) {
    if (!ec) notify->cancel();
  });
  detail::OneShotWaiter<T> attached(shot, notify);
  while (!shot.is_set()) {
    if (!co_await notify->wait()) break;
  }
  co_return shot.is_set();
}

}  // namespace lumora
