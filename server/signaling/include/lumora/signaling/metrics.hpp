#pragma once
// The server's counters and gauges, rendered in the Prometheus text exposition format 0.0.4 on
// GET "/metrics". Every update and read is one relaxed atomic operation: the per-message paths
// bump them, and a rendered text is not a consistent snapshot.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace lumora::signaling {

struct Metrics {
  // Indexed by candidate type: host, srflx, prflx, relay.
  std::array<std::atomic<std::uint64_t>, 4> connections{};
  std::atomic<std::uint64_t> rooms_created{0};
  std::atomic<std::uint64_t> peers_registered{0};
  std::atomic<std::int64_t> peers_active{0};
  std::atomic<std::uint64_t> pair_ok{0};
  std::atomic<std::uint64_t> pair_failed{0};
  // Join attempts held back because their address had failed too often.
  std::atomic<std::uint64_t> pair_throttled{0};
  std::atomic<std::uint64_t> ice_credentials{0};
  std::atomic<std::uint64_t> sessions_started{0};
  std::atomic<std::uint64_t> es_relay_pairs{0};
  std::atomic<std::int64_t> es_relay_active{0};
  std::atomic<std::uint64_t> es_relay_rejected{0};
  // Indexed by direction: pc_to_tv, tv_to_pc.
  std::array<std::atomic<std::uint64_t>, 2> es_relay_bytes{};
  std::atomic<std::uint64_t> es_relay_timeouts{0};

  std::string render() const;
};

}  // namespace lumora::signaling
