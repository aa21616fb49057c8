#pragma once
// Strong types for the quantities the bandwidth estimator works with, so that a rate is never
// added to a size or microseconds mistaken for milliseconds.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>

namespace lumora::media::gcc {

class TimeDelta {
 public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta micros(std::int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta millis(std::int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta seconds(double s) { return TimeDelta(static_cast<std::int64_t>(s * 1e6)); }
  static constexpr TimeDelta zero() { return TimeDelta(0); }

  constexpr std::int64_t us() const { return us_; }
  constexpr double ms() const { return static_cast<double>(us_) / 1e3; }
  constexpr double secs() const { return static_cast<double>(us_) / 1e6; }

  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(us_ + o.us_); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(us_ - o.us_); }
  constexpr TimeDelta operator-() const { return TimeDelta(-us_); }
  constexpr TimeDelta operator*(double f) const { return TimeDelta(static_cast<std::int64_t>(us_ * f)); }
  constexpr TimeDelta operator/(std::int64_t d) const { return TimeDelta(us_ / d); }
  constexpr double operator/(TimeDelta o) const {
    return static_cast<double>(us_) / static_cast<double>(o.us_);
  }
  constexpr TimeDelta& operator+=(TimeDelta o) { return us_ += o.us_, *this; }
  constexpr TimeDelta& operator-=(TimeDelta o) { return us_ -= o.us_, *this; }
  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  constexpr explicit TimeDelta(std::int64_t us) : us_(us) {}
  std::int64_t us_ = 0;
};

// A point on one monotonic clock. Points of different clocks (sender and receiver) are never
// compared with each other, only their differences.
class Timestamp {
 public:
  constexpr Timestamp() = default;
  static constexpr Timestamp micros(std::int64_t us) { return Timestamp(us); }
  static constexpr Timestamp millis(std::int64_t ms) { return Timestamp(ms * 1000); }

  constexpr std::int64_t us() const { return us_; }
  constexpr double ms() const { return static_cast<double>(us_) / 1e3; }

  constexpr TimeDelta operator-(Timestamp o) const { return TimeDelta::micros(us_ - o.us_); }
  constexpr Timestamp operator+(TimeDelta d) const { return Timestamp(us_ + d.us()); }
  constexpr Timestamp operator-(TimeDelta d) const { return Timestamp(us_ - d.us()); }
  constexpr Timestamp& operator+=(TimeDelta d) { return us_ += d.us(), *this; }
  constexpr auto operator<=>(const Timestamp&) const = default;

 private:
  constexpr explicit Timestamp(std::int64_t us) : us_(us) {}
  std::int64_t us_ = 0;
};

class DataRate;

class DataSize {
 public:
  constexpr DataSize() = default;
  static constexpr DataSize bytes(std::int64_t b) { return DataSize(b); }
  static constexpr DataSize zero() { return DataSize(0); }

  constexpr std::int64_t bytes() const { return bytes_; }
  constexpr std::int64_t bits() const { return bytes_ * 8; }

  constexpr DataSize operator+(DataSize o) const { return DataSize(bytes_ + o.bytes_); }
  constexpr DataSize operator-(DataSize o) const { return DataSize(bytes_ - o.bytes_); }
  constexpr DataSize& operator+=(DataSize o) { return bytes_ += o.bytes_, *this; }
  constexpr DataSize& operator-=(DataSize o) { return bytes_ -= o.bytes_, *this; }
  constexpr auto operator<=>(const DataSize&) const = default;
  constexpr DataRate operator/(TimeDelta d) const;

 private:
  constexpr explicit DataSize(std::int64_t b) : bytes_(b) {}
  std::int64_t bytes_ = 0;
};

class DataRate {
 public:
  constexpr DataRate() = default;
  static constexpr DataRate bps(std::int64_t b) { return DataRate(b); }
  static constexpr DataRate kbps(std::int64_t k) { return DataRate(k * 1000); }
  static constexpr DataRate zero() { return DataRate(0); }

  constexpr std::int64_t bps() const { return bps_; }
  constexpr double kbps_f() const { return static_cast<double>(bps_) / 1e3; }

  constexpr DataRate operator+(DataRate o) const { return DataRate(bps_ + o.bps_); }
  constexpr DataRate operator-(DataRate o) const { return DataRate(bps_ - o.bps_); }
  constexpr DataRate operator*(double f) const { return DataRate(static_cast<std::int64_t>(bps_ * f)); }
  constexpr double operator/(DataRate o) const {
    return static_cast<double>(bps_) / static_cast<double>(o.bps_);
  }
  constexpr DataSize operator*(TimeDelta d) const { return DataSize::bytes(bps_ * d.us() / 8'000'000); }
  constexpr auto operator<=>(const DataRate&) const = default;

 private:
  constexpr explicit DataRate(std::int64_t b) : bps_(b) {}
  std::int64_t bps_ = 0;
};

constexpr DataRate DataSize::operator/(TimeDelta d) const {
  return d.us() <= 0 ? DataRate::zero() : DataRate::bps(bytes_ * 8'000'000 / d.us());
}

// Time needed to send `size` at `rate`; a zero rate never finishes, which callers treat as "a
// long time" rather than dividing by zero.
constexpr TimeDelta transmission_time(DataSize size, DataRate rate) {
  if (rate.bps() <= 0) return TimeDelta::micros(std::numeric_limits<std::int32_t>::max());
  return TimeDelta::micros(size.bits() * 1'000'000 / rate.bps());
}

constexpr DataRate clamp(DataRate v, DataRate lo, DataRate hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace lumora::media::gcc
