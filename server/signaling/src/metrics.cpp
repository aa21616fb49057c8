/*
 * Renders the server's counters and gauges as one string in the Prometheus text format. `render`
 * goes through the metrics in a fixed order and hands each to `scalar`, or to `labelled` when it
 * is an array with one counter per label value. The values are atomics read one after another
 * without a lock, so one output may mix values from slightly different moments.
 */
#include "lumora/signaling/metrics.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace lumora::signaling {
namespace {

// Each value stands alone and orders no other memory, so relaxed loads are enough.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Appends the two header lines and the sample; the name is argument {0}, used three times.
template <class T>
void scalar(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::atomic<T>& value) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type,
                 value.load(kRelaxed));
}

// Writes one header and then a sample per label value. Both arrays have the length N, so a label
// list of the wrong length does not compile.
template <std::size_t N>
void labelled(std::string& out, std::string_view name, std::string_view help, std::string_view label,
              const std::array<std::string_view, N>& values,
              const std::array<std::atomic<std::uint64_t>, N>& counters) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} counter\n", name, help);
  for (std::size_t i = 0; i < N; ++i) {
    // Doubled braces print as one, so the result looks like
    // lumora_connections_total{candidate_type="host"} 3. Label values go out unescaped: they must
    // hold no quotes, backslashes or line feeds.
    fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, values[i],
                   counters[i].load(kRelaxed));
  }
}

}  // namespace

std::string Metrics::render() const {
  std::string out;
  // Only a starting size that saves reallocations; the string still grows past it.
  out.reserve(2048);
  scalar(out, "lumora_rooms_created_total", "counter", "Created signaling rooms.", rooms_created);
  scalar(out, "lumora_peers_registered_total", "counter", "Accepted register messages.", peers_registered);
  scalar(out, "lumora_pair_ok_total", "counter", "Successful pair-request handshakes.", pair_ok);
  scalar(out, "lumora_pair_failed_total", "counter",
         "Rejected pair-request handshakes (wrong or expired PIN).", pair_failed);
  scalar(out, "lumora_pair_throttled_total", "counter",
         "Room-code attempts held back because their source address failed too often.", pair_throttled);
  scalar(out, "lumora_ice_credentials_total", "counter", "Issued ephemeral TURN credential pairs.",
         ice_credentials);
  scalar(out, "lumora_sessions_started_total", "counter", "Relayed session-start messages.",
         sessions_started);
  scalar(out, "lumora_es_relay_pairs_total", "counter", "Completed es-stream TCP relay pairings.",
         es_relay_pairs);
  scalar(out, "lumora_es_relay_rejected_total", "counter", "Rejected es-stream relay handshakes.",
         es_relay_rejected);
  scalar(out, "lumora_es_relay_timeouts_total", "counter", "es-stream relay connections closed on timeout.",
         es_relay_timeouts);
  // Labels match counters by position alone: whoever increments `connections` must use the same
  // order.
  labelled(out, "lumora_connections_total",
           "Media connections by selected local ICE candidate type, as reported by the receiver.",
           "candidate_type", std::array<std::string_view, 4>{"host", "srflx", "prflx", "relay"}, connections);
  // Index 0 is pc_to_tv and 1 is tv_to_pc, the `direction` numbers that the relay's `pump` passes
  // to its copy tasks.
  labelled(out, "lumora_es_relay_bytes_total", "Bytes forwarded by the built-in es-stream TCP relay.",
           "direction", std::array<std::string_view, 2>{"pc_to_tv", "tv_to_pc"}, es_relay_bytes);
  scalar(out, "lumora_peers_active", "gauge", "Peers currently connected to signaling.", peers_active);
  scalar(out, "lumora_es_relay_active", "gauge", "es-stream relay connections currently forwarding.",
         es_relay_active);
  return out;
}

}  // namespace lumora::signaling
