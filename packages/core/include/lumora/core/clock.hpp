#pragma once
// Time helpers. Code that measures or waits takes a `Clock&` so that tests can drive time.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lumora {

// Milliseconds since the Unix epoch, from the wall clock.
std::uint64_t unix_millis();

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::uint64_t unix_millis() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_millis() const override { return lumora::unix_millis(); }
  static SystemClock& instance();
};

// A clock that moves only when told to (tests).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  std::uint64_t unix_millis() const override { return unix_ms_ + static_cast<std::uint64_t>(ns_.load() / 1'000'000); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::uint64_t unix_ms_;
  std::atomic<std::int64_t> ns_{0};
};

}  // namespace lumora
