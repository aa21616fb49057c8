#pragma once
// Awaiting channels from Asio coroutines (link lumora_asio).
//
// `Notify` is a wake-up flag with one waiter: `wake` from any thread never blocks, and a wake that
// comes while nobody waits is kept, so none is lost. Attached to several channels as their
// `Waker`, it lets one coroutine wait for whichever of them moves first and then look at them in
// an order of its own choosing:
//
//   auto notify = std::make_shared<Notify>(co_await this_coro::executor);
//   commands->set_waker(notify);
//   events->set_waker(notify);
//   for (;;) {
//     if (auto c = commands->try_recv()) { ...; continue; }
//     if (auto e = events->try_recv()) { ...; continue; }
//     if (!co_await notify->wait()) break;  // cancelled
//   }
//
// `recv_async` is the single-channel form.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "lumora/core/channel.hpp"

namespace lumora {

class Notify final : public Waker {
 public:
  explicit Notify(boost::asio::any_io_executor executor) : flag_(std::move(executor), 1) {}

  void wake() override { flag_.try_send(boost::system::error_code{}); }

  // Returns once woken (at once when a wake came since the last wait); false when the wait was
  // cancelled or `cancel` was called.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await flag_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Ends the current and every later wait with false.
  void cancel() { flag_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> flag_;
};

// The next value of `channel`, or nothing once it is closed and empty (or the wait is cancelled).
// Takes the channel's waker slot for the length of the wait.
template <class T>
boost::asio::awaitable<std::optional<T>> recv_async(Channel<T>& channel) {
  auto notify = std::make_shared<Notify>(co_await boost::asio::this_coro::executor);
  channel.set_waker(notify);
  std::optional<T> value;
  for (;;) {
    value = channel.try_recv();
    if (value || channel.drained()) break;
    if (!co_await notify->wait()) break;
  }
  channel.set_waker(nullptr);
  co_return value;
}

}  // namespace lumora
