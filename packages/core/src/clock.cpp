/*
 * Gives wall-clock milliseconds since the Unix epoch and one shared clock object built on first
 * use.
 */
#include "lumora/core/clock.hpp"

namespace lumora {

std::uint64_t unix_millis() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace lumora
