#pragma once
// Waiting for a task from a thread outside the runtime: the command-line tools, the tests and the
// benchmarks. Never from a thread of the pool (the task would wait for that thread).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include "lumora/core/runtime.hpp"

namespace lumora::runtime {

// Runs `task` on the shared pool and waits for its result; an exception it throws comes out here.
// (`co_spawn` with `use_future` would need a default-constructible result.)
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  boost::asio::co_spawn(
      executor(),
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          promise.set_value();
        } else {
          promise.set_value(co_await std::move(task));
        }
      },
      [&](std::exception_ptr error) {
        if (error) promise.set_exception(error);
      });
  return promise.get_future().get();
}

}  // namespace lumora::runtime
