#include "lumora/signaling/outbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "io_thread.hpp"

namespace lumora::signaling {
namespace asio = boost::asio;

Outbox::Outbox(asio::any_io_executor executor, std::function<void()> on_overflow, std::size_t limit)
    : limit_(limit), on_overflow_(std::move(on_overflow)), wakeup_(std::move(executor)) {}

bool Outbox::send(Text text) {
  std::function<void()> overflow;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (text->size() > limit_ - bytes_) {
      closed_ = true;
      queue_.clear();
      bytes_ = 0;
      overflow = std::move(on_overflow_);
      wake_locked();
    } else {
      bytes_ += text->size();
      queue_.push_back(std::move(text));
      wake_locked();
      return true;
    }
  }
  if (overflow) overflow();
  return false;
}

// The writer registers its wait while it runs on the strand, and the cancel is posted to that same
// strand, so a wake-up can never slip in between the writer's check and its wait. On the server's
// own thread, which runs one handler at a time, the writer cannot be between the two: the cancel
// is done at once.
void Outbox::wake_locked() {
  if (!waiting_) return;
  waiting_ = false;
  const auto* io = wakeup_.get_executor().target<asio::io_context::executor_type>();
  if (io && io->running_in_this_thread() && *io == detail::io_executor()) {
    wakeup_.cancel();
    return;
  }
  asio::post(wakeup_.get_executor(), [self = shared_from_this()] { self->wakeup_.cancel(); });
}

void Outbox::take_locked(std::vector<Text>& out, std::size_t max_bytes) {
  std::size_t taken = 0;
  do {
    taken += queue_.front()->size();
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  } while (!queue_.empty() && queue_.front()->size() <= max_bytes - std::min(taken, max_bytes));
  bytes_ -= taken;
}

bool Outbox::try_take(std::vector<Text>& out, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  take_locked(out, max_bytes);
  return true;
}

asio::awaitable<bool> Outbox::take(std::vector<Text>& out, std::size_t max_bytes) {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        take_locked(out, max_bytes);
        co_return true;
      }
      if (closed_) co_return false;
      waiting_ = true;
    }
    wakeup_.expires_at(asio::steady_timer::time_point::max());
    co_await wakeup_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Outbox::finish() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_locked();
}

void Outbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
  bytes_ = 0;
  wake_locked();
}

bool Outbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace lumora::signaling
