#pragma once
// One connection's outbound queue: texts that the connection itself and the other members of its
// room put there, written in order by the connection's writer task. Putting a text never waits.
// The queue is bounded by the bytes it holds: a peer that stops reading while the queue overflows
// is cut off instead of growing the server's memory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumora::signaling {

using Text = std::shared_ptr<const std::string>;

// Always held by shared_ptr: a wake-up in flight keeps the queue alive.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // The largest single message the WebSocket layer accepts.
  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;

  // `executor` must be the writer task's strand. `on_overflow` runs (once, on any thread) when a
  // text does not fit; it must cut the connection off without waiting for the peer.
  Outbox(boost::asio::any_io_executor executor, std::function<void()> on_overflow,
         std::size_t limit = kDefaultLimit);

  // False when the queue is closed or has just overflowed; the text is dropped then.
  bool send(Text text);
  bool send(std::string text) { return send(std::make_shared<const std::string>(std::move(text))); }

  // The writer's side: moves the texts at the front of the queue to `out`, as many as fit in
  // `max_bytes` but at least one; false once the queue is closed and everything queued before was
  // taken. Only one writer may wait at a time.
  boost::asio::awaitable<bool> take(std::vector<Text>& out, std::size_t max_bytes);
  // The same without waiting: false when nothing is queued.
  bool try_take(std::vector<Text>& out, std::size_t max_bytes);

  // No further texts are accepted; what is queued is still handed to the writer.
  void finish();
  // No further texts are accepted and what is queued is dropped.
  void close();
  bool closed() const;

 private:
  void wake_locked();
  void take_locked(std::vector<Text>& out, std::size_t max_bytes);

  mutable std::mutex mutex_;
  std::deque<Text> queue_;
  std::size_t bytes_ = 0;
  std::size_t limit_;
  bool closed_ = false;
  bool waiting_ = false;
  std::function<void()> on_overflow_;
  boost::asio::steady_timer wakeup_;
};

}  // namespace lumora::signaling
