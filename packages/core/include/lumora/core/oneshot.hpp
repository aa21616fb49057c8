#pragma once
// A value handed over once between threads: a media callback, an idle source on the main loop or
// a finished task sets it, and whoever waits for it gets it. A plain thread waits with a bound
// (`wait_for`); an Asio coroutine awaits it (`wait_async`, async_oneshot.hpp, link lumora_asio).
//
//   auto reply = std::make_shared<OneShot<Result<>>>();
//   start_something([reply](Result<> r) { reply->set(std::move(r)); });
//   if (!reply->wait_for(5s)) return fail("no answer");
//   return *reply->take();
//
// The first `set` wins: a later one is refused (returns false) and its value is dropped, so a
// producer that may answer twice (a reply and then a time-out path) needs no guard of its own.
// Shared between the two sides through a `shared_ptr`, so that either may go first; a shot that
// is destroyed without a value simply ends with nobody told.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/core/channel.hpp"

namespace lumora {

template <class T = void>
class OneShot {
 public:
  // `OneShot<>` carries no value: it is a flag that is raised once.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Any thread; never blocks beyond a short lock. False when the shot was already set.
  bool set(Value value) {
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard lock(mutex_);
      if (set_) return false;
      set_ = true;
      value_.emplace(std::move(value));
      wakers.swap(wakers_);
    }
    cv_.notify_all();
    for (auto& waker : wakers) waker->wake();
    return true;
  }
  bool set() requires std::is_void_v<T> { return set(std::monostate{}); }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // The value, moved out: one consumer takes it, later calls get nothing. Nothing before `set`.
  std::optional<Value> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

  // Blocks for at most `timeout`; whether the shot is set. Never from a thread that the setter
  // needs (the main loop that runs the idle source, a pool worker that runs the setting task).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

  // Told once when the shot is set, at once when it already is. For awaiting waiters, which
  // detach with `remove_waker` when their wait ends first.
  void add_waker(std::shared_ptr<Waker> waker) {
    {
      std::lock_guard lock(mutex_);
      if (!set_) {
        wakers_.push_back(std::move(waker));
        return;
      }
    }
    waker->wake();
  }
  void remove_waker(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(mutex_);
    std::erase(wakers_, waker);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
  std::optional<Value> value_;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace lumora
