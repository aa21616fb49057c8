#pragma once
// A mutual-exclusion lock for Asio coroutines (link lumora_asio): `lock` suspends the coroutine,
// never a thread, and waiters get the lock in the order in which they asked for it. The lock is
// handed straight to the oldest waiter on release, so nobody can overtake it.
//
//   AsyncGuarded<std::optional<Session>> slot;
//   {
//     auto held = co_await slot.lock();   // FIFO
//     if (*held) (*held)->status();
//   }                                     // released here, on any path
//
// A waiter whose wait is cancelled (an Asio cancellation slot) leaves the queue, or passes the
// lock on when it had already been handed the lock; its `lock` then throws operation_aborted.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumora {

class AsyncMutex {
 public:
  // Holds the lock until it is destroyed or `unlock` is called. Movable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->release();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiter = std::make_shared<Waiter>(std::move(executor));
      waiters_.push_back(waiter);
    }
    auto [ec] = co_await waiter->handed.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      bool owned = false;
      {
        std::lock_guard lock(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it != waiters_.end()) {
          waiters_.erase(it);
        } else {
          owned = true;
        }
      }
      if (owned) release();
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return Guard(this);
  }

  // The lock at once when it is free and nobody waits.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // Coroutines waiting for the lock now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor executor) : handed(std::move(executor), 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> handed;
  };

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // Still locked: the lock now belongs to `next`.
    next->handed.try_send(boost::system::error_code{});
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A value reachable only under an AsyncMutex.
template <class T>
class AsyncGuarded {
 public:
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncGuarded;
    Locked(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Locked> lock() { co_return Locked(co_await mutex_.lock(), &value_); }
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace lumora
