#pragma once
// Strong types for the quantities the bandwidth estimator works with, so that a rate is never
// added to a size or microseconds mistaken for milliseconds.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>

namespace lumora::media::gcc {

namespace detail {

// What every quantity shares: one 64-bit count of its base unit, sums and differences with its
// own kind, and ordering. `Q` is the quantity itself.
template <class Q>
class Additive {
 public:
  friend constexpr Q operator+(Q a, Q b) { return make(a.value_ + b.value_); }
  friend constexpr Q operator-(Q a, Q b) { return make(a.value_ - b.value_); }
  constexpr Q& operator+=(Q o) { return value_ += o.value_, static_cast<Q&>(*this); }
  constexpr Q& operator-=(Q o) { return value_ -= o.value_, static_cast<Q&>(*this); }
  constexpr auto operator<=>(const Additive&) const = default;

 protected:
  constexpr Additive() = default;
  constexpr explicit Additive(std::int64_t v) : value_(v) {}
  static constexpr Q make(std::int64_t v) { return Q(v); }
  std::int64_t value_ = 0;
};

}  // namespace detail

class TimeDelta : public detail::Additive<TimeDelta> {
 public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta micros(std::int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta millis(std::int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta seconds(double s) { return TimeDelta(static_cast<std::int64_t>(s * 1e6)); }
  static constexpr TimeDelta zero() { return TimeDelta(0); }

  constexpr std::int64_t us() const { return value_; }
  constexpr double ms() const { return static_cast<double>(value_) / 1e3; }
  constexpr double secs() const { return static_cast<double>(value_) / 1e6; }

  constexpr TimeDelta operator-() const { return TimeDelta(-value_); }
  constexpr TimeDelta operator*(double f) const { return TimeDelta(static_cast<std::int64_t>(value_ * f)); }
  constexpr TimeDelta operator/(std::int64_t d) const { return TimeDelta(value_ / d); }
  constexpr double operator/(TimeDelta o) const {
    return static_cast<double>(value_) / static_cast<double>(o.value_);
  }

 private:
  friend Additive;
  constexpr explicit TimeDelta(std::int64_t us) : Additive(us) {}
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

class DataSize : public detail::Additive<DataSize> {
 public:
  constexpr DataSize() = default;
  static constexpr DataSize bytes(std::int64_t b) { return DataSize(b); }
  static constexpr DataSize zero() { return DataSize(0); }

  constexpr std::int64_t bytes() const { return value_; }
  constexpr std::int64_t bits() const { return value_ * 8; }

  constexpr DataRate operator/(TimeDelta d) const;

 private:
  friend Additive;
  constexpr explicit DataSize(std::int64_t b) : Additive(b) {}
};

class DataRate : public detail::Additive<DataRate> {
 public:
  constexpr DataRate() = default;
  static constexpr DataRate bps(std::int64_t b) { return DataRate(b); }
  static constexpr DataRate kbps(std::int64_t k) { return DataRate(k * 1000); }
  static constexpr DataRate zero() { return DataRate(0); }

  constexpr std::int64_t bps() const { return value_; }
  // Whole kbit/s, rounded down.
  constexpr std::int64_t kbps() const { return value_ / 1000; }
  constexpr double kbps_f() const { return static_cast<double>(value_) / 1e3; }

  constexpr DataRate operator*(double f) const { return DataRate(static_cast<std::int64_t>(value_ * f)); }
  constexpr double operator/(DataRate o) const {
    return static_cast<double>(value_) / static_cast<double>(o.value_);
  }
  constexpr DataSize operator*(TimeDelta d) const { return DataSize::bytes(value_ * d.us() / 8'000'000); }

 private:
  friend Additive;
  constexpr explicit DataRate(std::int64_t b) : Additive(b) {}
};

constexpr DataRate DataSize::operator/(TimeDelta d) const {
  return d.us() <= 0 ? DataRate::zero() : DataRate::bps(value_ * 8'000'000 / d.us());
}

// Time needed to send `size` at `rate`; a zero rate never finishes, which callers treat as "a
// long time" rather than dividing by zero.
constexpr TimeDelta transmission_time(DataSize size, DataRate rate) {
  if (rate.bps() <= 0) return TimeDelta::micros(std::numeric_limits<std::int32_t>::max());
  return TimeDelta::micros(size.bits() * 1'000'000 / rate.bps());
}

constexpr DataRate clamp(DataRate v, DataRate lo, DataRate hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace lumora::media::gcc
