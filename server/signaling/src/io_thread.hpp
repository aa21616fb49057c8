#pragma once
// The signaling server's own event loop: one thread running one io_context, shared by every
// server in the process. Signaling texts are small and handled in microseconds, so a single
// thread serves them with no locking and no wake-ups between threads, which on a pool would cost
// more than the work itself. Everything that runs here is short and never blocks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

namespace lumora::signaling::detail {

// Every listener and connection task of the signaling server runs on this executor. With one
// thread behind it, handlers never run concurrently: it serves as the strand of every connection.
boost::asio::io_context::executor_type io_executor();

// Work that is best done once the loop has nothing else ready to run, such as handing a socket
// everything that was queued for it meanwhile in one write.
class IdleTask {
 public:
  virtual ~IdleTask() = default;
  virtual void on_idle() = 0;
};

// Runs `task` once the loop has run what is ready now (at most a bounded number of handlers, so
// that a busy loop still gets there). From any other thread than the loop's, the task is posted
// to `executor`.
void run_when_idle(std::shared_ptr<IdleTask> task, const boost::asio::any_io_executor& executor);

}  // namespace lumora::signaling::detail
