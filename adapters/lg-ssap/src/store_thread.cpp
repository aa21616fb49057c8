/*
 * Runs posted jobs one at a time, in the order they were queued, on a single detached worker
 * thread. Posting appends under the mutex and wakes the worker, which loops for good and takes the
 * front job each time.
 */
#include "store_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace lumora::lg_ssap::detail {
namespace {

class StoreThread {
 public:
  // Never destroyed: a job that nobody waits for any more may still run while the process ends.
  static StoreThread& get() {
    static StoreThread* const thread = new StoreThread;
    return *thread;
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  StoreThread() {
    std::thread worker([this] { run(); });
    pthread_setname_np(worker.native_handle(), "lumora-keystore");
    worker.detach();
  }

  void run() {
    for (;;) {
      // Declared inside the loop, so what a job holds is released before the wait for the next
      // one.
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The mutex is free by now, so posting never waits for a slow job.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void post_store_job(std::function<void()> job) { StoreThread::get().post(std::move(job)); }

}  // namespace lumora::lg_ssap::detail
