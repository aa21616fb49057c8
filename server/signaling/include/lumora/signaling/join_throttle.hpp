#pragma once
// Failed joins per source address. Room codes are short, and the limit per connection alone lets a
// client guess on by reconnecting. An address may miss `kBurst` times in a row; after that its next
// attempts wait, so that it misses no more than `kPerMinute` times a minute. Each miss is forgotten
// a minute's share later (3 s); an address whose misses are all forgotten is dropped, and at most
// `kMaxAddresses` are kept: beyond that, new addresses share one allowance.
//
// IPv6 addresses count by their /64 prefix, which one host usually owns whole.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace lumora::signaling {

class JoinThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kBurst = 5;
  static constexpr int kPerMinute = 20;
  static constexpr std::size_t kMaxAddresses = 4096;

  // How long an attempt from `address` waits before its code is looked at; zero: not at all.
  Clock::duration wait(const boost::asio::ip::address& address, Clock::time_point now = Clock::now());
  // A code from `address` named no room.
  void failed(const boost::asio::ip::address& address, Clock::time_point now = Clock::now());
  // Addresses whose misses are not all forgotten, or not yet dropped.
  std::size_t size() const;

 private:
  using Key = std::array<std::uint8_t, 9>;

  static Key key_of(const boost::asio::ip::address& address);
  // The allowance that addresses beyond the bound share.
  static Key shared_key();
  // Drops the forgotten entries, at most once a second: a full map is not swept for every address.
  void sweep_locked(Clock::time_point now);

  mutable std::mutex mutex_;
  // When each address's misses are all forgotten: every miss moves it on by a minute's share.
  std::map<Key, Clock::time_point> forgotten_at_;
  Clock::time_point swept_;
};

}  // namespace lumora::signaling
