/*
 * Slows down sources whose attempts keep failing, with one stored time per address: the moment its
 * last miss is forgotten. `failed` moves that moment one interval further, and `wait` tells from
 * its distance to `now` how long the address is held back. Both work under the same mutex. The
 * table is bounded: once it is full, addresses without an entry share a single one.
 */
#include "lumora/signaling/join_throttle.hpp"

#include <algorithm>

namespace lumora::signaling {
namespace {

using namespace std::chrono_literals;

// The time one miss takes to be forgotten: an allowance of 6 per minute would give 10 s.
constexpr auto kInterval =
    std::chrono::duration_cast<JoinThrottle::Clock::duration>(1min) / JoinThrottle::kPerMinute;

}  // namespace

// `key_of` starts its keys with 4 or 6, so 0xff cannot collide with a real address.
JoinThrottle::Key JoinThrottle::shared_key() {
  Key key{};
  key[0] = 0xff;
  return key;
}

JoinThrottle::Key JoinThrottle::key_of(const boost::asio::ip::address& address) {
  Key key{};
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    auto bytes = address.to_v6().to_bytes();
    key[0] = 6;
    // Only the first 64 bits count, so changing the lower half of an IPv6 address does not give a
    // fresh allowance.
    std::copy_n(bytes.begin(), 8, key.begin() + 1);
    return key;
  }
  // A v4-mapped peer of a dual-stack listener counts as its IPv4 address.
  auto v4 = address.is_v4() ? address.to_v4()
                            : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  auto bytes = v4.to_bytes();
  key[0] = 4;
  std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  return key;
}

// With a burst of 3 and an interval of 10 s, three misses at once put the stamp 30 s ahead, and 30
// - 2 * 10 leaves a wait of 10 s; two misses give 20 - 20 = 0.
JoinThrottle::Clock::duration JoinThrottle::wait(const boost::asio::ip::address& address,
                                                 Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = forgotten_at_.find(key_of(address));
  if (it == forgotten_at_.end() && forgotten_at_.size() >= kMaxAddresses)
    it = forgotten_at_.find(shared_key());
  if (it == forgotten_at_.end()) return Clock::duration::zero();
  // Free while fewer than `kBurst` misses are remembered.
  return std::max(Clock::duration::zero(), it->second - now - (kBurst - 1) * kInterval);
}

void JoinThrottle::failed(const boost::asio::ip::address& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Key key = key_of(address);
  auto it = forgotten_at_.find(key);
  if (it == forgotten_at_.end()) {
    // Sweeping comes before the size check, so that expired entries make room for this key.
    sweep_locked(now);
    it = forgotten_at_.try_emplace(forgotten_at_.size() < kMaxAddresses ? key : shared_key(), now).first;
  }
  // A stamp already past counts from `now`: a quiet spell earns no credit beyond the burst.
  it->second = std::max(it->second, now) + kInterval;
}

std::size_t JoinThrottle::size() const {
  std::lock_guard lock(mutex_);
  return forgotten_at_.size();
}

void JoinThrottle::sweep_locked(Clock::time_point now) {
  // At most one full scan a second, however fast new addresses fail.
  if (now - swept_ < 1s) return;
  swept_ = now;
  std::erase_if(forgotten_at_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace lumora::signaling
