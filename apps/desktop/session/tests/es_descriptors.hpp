#pragma once
// Test-only: every descriptor of the process taken, for the paths that run out of them. The limit
// is lowered to 256 so that taking them is quick; both come back on `release` or destruction.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumora/core/fd.hpp"

namespace lumora::session::test {

class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) throw std::runtime_error("getrlimit");
    rlimit tight = old_;
    tight.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) throw std::runtime_error("setrlimit");
    // Take descriptors until the limit refuses one, and again after a pause in case a thread of
    // the process held one for a moment; any other refusal (a short lack of memory) is retried.
    for (int pass = 0, transient = 0; pass < 10; ++pass) {
      const std::size_t before = taken_.size();
      int error = 0;
      for (;;) {
        const int fd = ::dup(0);
        if (fd >= 0) {
          taken_.emplace_back(fd);
          continue;
        }
        error = errno;
        if (error == EMFILE || ++transient > 100) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (error != EMFILE) {
        release();
        throw std::runtime_error("descriptors not exhausted: " + std::to_string(error));
      }
      if (pass > 0 && taken_.size() == before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~AllDescriptorsTaken() { release(); }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;

  void release() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<OwnedFd> taken_;
};

}  // namespace lumora::session::test
