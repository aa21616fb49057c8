#pragma once
// Secure random bytes from the OS's CSPRNG (getrandom(2)); aborts if the kernel cannot supply them,
// since nothing that needs them may go on with predictable values.

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumora {

void secure_random(std::span<std::uint8_t> out);
// Uniform in [0, bound), without modulo bias. `bound` must be > 0.
std::uint64_t secure_random_below(std::uint64_t bound);

}  // namespace lumora
