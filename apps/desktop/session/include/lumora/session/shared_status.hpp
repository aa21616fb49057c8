#pragma once
// The session's `Status` behind its lock, shared by the run task (the only writer), the `Session`
// handle and the invitation. The lock is held for one copy or one group of changes, never across
// a wait.

#include <mutex>
#include <type_traits>
#include <utility>

#include "lumora/session/records.hpp"

namespace lumora::session {

class SharedStatus {
 public:
  Status snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // Runs `change` on the record under the lock and returns what it returns.
  template <class F>
  std::invoke_result_t<F, Status&> update(F&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(change)(status_);
  }

 private:
  mutable std::mutex mutex_;
  Status status_;
};

}  // namespace lumora::session
