#pragma once
// The stop of a session as its run task sees it. `Session::stop` requests it from any thread; the
// run task races each of its long waits (the connection, the handler of a message or command,
// which may wait for the portal's dialog or a TV's pairing) against it. A stop cancels the wait
// it meets: the handler's pending operation ends with `operation_aborted`, the handler ends there,
// and whatever it would have started after the wait is never started.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <optional>

#include "lumora/core/async_channel.hpp"

namespace lumora::session {

class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor executor) : stopped_(std::move(executor)) {}

  // Any thread, any number of times.
  void request() {
    requested_ = true;
    stopped_.cancel();
  }
  bool requested() const { return requested_; }

  // `op`'s result, or nothing when the stop came first (then `op` was cancelled and has ended).
  template <class T>
  boost::asio::awaitable<std::optional<T>> race(boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (requested_) co_return std::nullopt;
    auto result = co_await (std::move(op) || stopped_.wait());
    if (result.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(result));
  }
  // Whether `op` finished before the stop came.
  boost::asio::awaitable<bool> race(boost::asio::awaitable<void> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (requested_) co_return false;
    auto result = co_await (std::move(op) || stopped_.wait());
    co_return result.index() == 0;
  }

 private:
  std::atomic<bool> requested_{false};
  // Never woken, only cancelled: every wait on it ends with the stop.
  Notify stopped_;
};

}  // namespace lumora::session
