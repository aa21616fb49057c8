#pragma once
// An unbounded multi-producer channel. Producers (media callbacks, other threads) never block;
// a consumer waits with a bound, polls, or (from an Asio coroutine, see async_channel.hpp) awaits
// one or several channels through a `Waker`. Closing wakes every waiter; values sent before the
// close can still be received. Either side may close: the producer when it has nothing more to
// say, the consumer (`Receiver`) when it stops listening.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumora {

// Told after every send and after the close of the channels it is attached to. `wake` runs on the
// sender's thread, outside the channel's lock, and must not block.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

template <class T>
class Channel {
 public:
  // Returns false once the channel is closed (the value is dropped).
  bool send(T value) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
      waker = waker_;
    }
    cv_.notify_one();
    if (waker) waker->wake();
    return true;
  }

  // One waker per channel (null detaches it). It is woken at once when the channel already holds
  // values or is closed, so a consumer that attaches late misses nothing.
  void set_waker(std::shared_ptr<Waker> waker) {
    bool ready = false;
    {
      std::lock_guard lock(mutex_);
      waker_ = waker;
      ready = closed_ || !queue_.empty();
    }
    if (waker && ready) waker->wake();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits at most `timeout`; nothing when it runs out or the channel is closed and empty.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  // Waits until a value arrives or the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }

  void close() {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      waker = waker_;
    }
    cv_.notify_all();
    if (waker) waker->wake();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Closed and nothing left to receive: a consumer may stop looking at it.
  bool drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && queue_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::shared_ptr<Waker> waker_;
  bool closed_ = false;
};

// Channels are usually shared between a producer callback and a consumer.
template <class T>
using SharedChannel = std::shared_ptr<Channel<T>>;

template <class T>
SharedChannel<T> make_channel() {
  return std::make_shared<Channel<T>>();
}

// The one consumer's end of a shared channel. Dropping it (or `close`) closes the channel, so
// producers learn that nobody listens any more (`send` returns false) and queue nothing more.
template <class T>
class Receiver {
 public:
  explicit Receiver(SharedChannel<T> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  std::optional<T> try_recv() { return channel_->try_recv(); }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return channel_->recv_for(timeout);
  }
  // Closed by its producer (or here) and nothing left to receive.
  bool drained() const { return channel_->drained(); }
  // A `Notify` (async_channel.hpp) lets a coroutine await this channel together with others.
  void set_waker(std::shared_ptr<Waker> waker) { channel_->set_waker(std::move(waker)); }
  // For `recv_async`.
  Channel<T>& channel() { return *channel_; }

  void close() {
    if (channel_) channel_->close();
  }

 private:
  SharedChannel<T> channel_;
};

}  // namespace lumora
