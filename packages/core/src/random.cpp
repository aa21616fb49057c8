/*
 * Fills buffers with random bytes from the kernel, aborting the process if that fails, and draws
 * unbiased integers from them.
 */
#include "lumora/core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace lumora {

void secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t secure_random_below(std::uint64_t bound) {
  // The largest multiple of `bound` that fits; `bound` must not be 0. Redrawing values from there
  // up keeps every remainder equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    std::uint64_t v = 0;
    secure_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    if (v < limit) return v % bound;
  }
}

}  // namespace lumora
