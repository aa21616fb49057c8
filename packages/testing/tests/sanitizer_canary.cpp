// Faults made on purpose, one per mode, for the test that checks the sanitizer stages still report
// them with the options and suppressions those stages run with. Prints "unchecked" and ends with 0
// where the build has no sanitizer for the mode.
#include <glib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif

// Where the leaked blocks are dropped, so that no register or stack slot still points at them.
void* volatile dropped = nullptr;

__attribute__((noinline)) int canary_use_after_free() {
  int* value = new int(7);
  delete value;
  return *static_cast<int* volatile>(value);
}

__attribute__((noinline)) void canary_leak() {
  dropped = new char[64];
  dropped = nullptr;
}

// A leak of our own code through GLib's allocator: the suppressions of GLib's own process-lifetime
// allocations must not take it.
__attribute__((noinline)) void canary_glib_leak() {
  dropped = g_strdup("leaked through g_malloc");
  dropped = nullptr;
}

int counter = 0;

__attribute__((noinline)) void canary_race() {
  std::thread other([] { ++counter; });
  ++counter;
  other.join();
}

__attribute__((noinline)) int canary_overflow(int by) {
  int value = INT_MAX;
  value += by;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "use-after-free") == 0 && address_sanitizer) return canary_use_after_free();
  if (std::strcmp(mode, "leak") == 0 && address_sanitizer) {
    canary_leak();
    return 0;
  }
  if (std::strcmp(mode, "glib-leak") == 0 && address_sanitizer) {
    canary_glib_leak();
    return 0;
  }
  if (std::strcmp(mode, "race") == 0 && thread_sanitizer) {
    canary_race();
    return 0;
  }
  // UndefinedBehaviorSanitizer comes with AddressSanitizer in these builds.
  if (std::strcmp(mode, "overflow") == 0 && address_sanitizer) return canary_overflow(argc) == 0;
  std::puts("unchecked");
  return 0;
}
