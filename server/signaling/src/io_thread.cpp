#include "io_thread.hpp"

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace lumora::signaling::detail {
namespace asio = boost::asio;

namespace {

// How long a busy loop runs handlers before it runs the idle tasks. Under load, everything that
// arrived meanwhile for one peer leaves with one write: the longer the round, the fewer writes,
// while the time a text waits grows by at most this.
constexpr auto kMaxRound = std::chrono::microseconds(1000);
// Handlers take a microsecond or so: the clock is read only every so many.
constexpr unsigned kClockEvery = 16;

thread_local std::vector<std::shared_ptr<IdleTask>>* t_idle = nullptr;

class IoThread {
 public:
  IoThread() : thread_([this] { run(); }) {}
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  void run() {
    std::vector<std::shared_ptr<IdleTask>> idle, running;
    t_idle = &idle;
    while (!io_.stopped()) {
      if (idle.empty()) io_.run_one();
      auto until = std::chrono::steady_clock::now() + kMaxRound;
      for (unsigned n = 1; io_.poll_one() > 0; ++n)
        if (n % kClockEvery == 0 && std::chrono::steady_clock::now() >= until) break;
      std::swap(idle, running);
      for (auto& task : running) task->on_idle();
      running.clear();
    }
    t_idle = nullptr;
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace

asio::io_context::executor_type io_executor() {
  // As for the shared pool: OpenSSL's exit handler must run after this thread has been joined, so
  // it is initialised first (TLS connections run here).
  static const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)openssl_ready;
  static IoThread thread;
  return thread.executor();
}

void run_when_idle(std::shared_ptr<IdleTask> task, const asio::any_io_executor& executor) {
  if (t_idle) {
    t_idle->push_back(std::move(task));
    return;
  }
  asio::post(executor, [task = std::move(task)] { task->on_idle(); });
}

}  // namespace lumora::signaling::detail
