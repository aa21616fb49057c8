/*
 * Fixes the text that `Metrics::render` produces, in the Prometheus exposition format. The first
 * test compares an untouched object with the whole of `kFresh`, which settles names, help texts,
 * labels and order, but with zeros everywhere it cannot tell whether two values are swapped. The
 * second test closes that gap by giving the values it changes different amounts and looking for
 * each value's line. It uses `kFresh` again for the number of lines, so a new metric has to be
 * added to that text as well as to the list of expected lines.
 */
#include "lumora/signaling/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumora::signaling {
namespace {

// Adjacent literals are joined, so a help text split over two of them is still one line: only `\n`
// ends a line. A metric with labels has its HELP and TYPE lines once, followed by one line for
// each label value, and those lines are present even at zero.
constexpr std::string_view kFresh =
    "# HELP lumora_rooms_created_total Created signaling rooms.\n"
    "# TYPE lumora_rooms_created_total counter\n"
    "lumora_rooms_created_total 0\n"
    "# HELP lumora_peers_registered_total Accepted register messages.\n"
    "# TYPE lumora_peers_registered_total counter\n"
    "lumora_peers_registered_total 0\n"
    "# HELP lumora_pair_ok_total Successful pair-request handshakes.\n"
    "# TYPE lumora_pair_ok_total counter\n"
    "lumora_pair_ok_total 0\n"
    "# HELP lumora_pair_failed_total Rejected pair-request handshakes (wrong or expired PIN).\n"
    "# TYPE lumora_pair_failed_total counter\n"
    "lumora_pair_failed_total 0\n"
    "# HELP lumora_pair_throttled_total Room-code attempts held back because their source address failed "
    "too often.\n"
    "# TYPE lumora_pair_throttled_total counter\n"
    "lumora_pair_throttled_total 0\n"
    "# HELP lumora_ice_credentials_total Issued ephemeral TURN credential pairs.\n"
    "# TYPE lumora_ice_credentials_total counter\n"
    "lumora_ice_credentials_total 0\n"
    "# HELP lumora_sessions_started_total Relayed session-start messages.\n"
    "# TYPE lumora_sessions_started_total counter\n"
    "lumora_sessions_started_total 0\n"
    "# HELP lumora_es_relay_pairs_total Completed es-stream TCP relay pairings.\n"
    "# TYPE lumora_es_relay_pairs_total counter\n"
    "lumora_es_relay_pairs_total 0\n"
    "# HELP lumora_es_relay_rejected_total Rejected es-stream relay handshakes.\n"
    "# TYPE lumora_es_relay_rejected_total counter\n"
    "lumora_es_relay_rejected_total 0\n"
    "# HELP lumora_es_relay_timeouts_total es-stream relay connections closed on timeout.\n"
    "# TYPE lumora_es_relay_timeouts_total counter\n"
    "lumora_es_relay_timeouts_total 0\n"
    "# HELP lumora_connections_total Media connections by selected local ICE candidate type, as reported by "
    "the receiver.\n"
    "# TYPE lumora_connections_total counter\n"
    "lumora_connections_total{candidate_type=\"host\"} 0\n"
    "lumora_connections_total{candidate_type=\"srflx\"} 0\n"
    "lumora_connections_total{candidate_type=\"prflx\"} 0\n"
    "lumora_connections_total{candidate_type=\"relay\"} 0\n"
    "# HELP lumora_es_relay_bytes_total Bytes forwarded by the built-in es-stream TCP relay.\n"
    "# TYPE lumora_es_relay_bytes_total counter\n"
    "lumora_es_relay_bytes_total{direction=\"pc_to_tv\"} 0\n"
    "lumora_es_relay_bytes_total{direction=\"tv_to_pc\"} 0\n"
    "# HELP lumora_peers_active Peers currently connected to signaling.\n"
    "# TYPE lumora_peers_active gauge\n"
    "lumora_peers_active 0\n"
    "# HELP lumora_es_relay_active es-stream relay connections currently forwarding.\n"
    "# TYPE lumora_es_relay_active gauge\n"
    "lumora_es_relay_active 0\n";

TEST(Metrics, FreshRenderIsTheFullTextWithEveryValueZero) { EXPECT_EQ(Metrics{}.render(), kFresh); }

// Amounts are all different, so a value printed under another metric's name fails the search.
TEST(Metrics, EachValueLandsOnItsOwnLine) {
  Metrics m;
  m.rooms_created += 1;
  m.peers_registered += 2;
  m.pair_ok += 3;
  m.pair_failed += 4;
  m.pair_throttled += 14;
  m.ice_credentials += 5;
  m.sessions_started += 6;
  m.es_relay_pairs += 7;
  m.es_relay_rejected += 8;
  m.es_relay_timeouts += 9;
  // The index follows the order of the printed labels: host 0, srflx 1, prflx 2, relay 3. Entries
  // 0 and 2 stay untouched and must still print 0.
  m.connections[1] += 10;  // srflx
  m.connections[3] += 11;  // relay
  // This is the largest unsigned 64-bit value; printed through a signed type it would come out as
  // -1.
  m.es_relay_bytes[0] += 18446744073709551615ull;
  m.es_relay_bytes[1] += 12;
  m.peers_active -= 1;  // below zero prints signed, not wrapped
  m.es_relay_active += 13;
  std::string text = m.render();
  // The newline at the end of each expected line makes the match cover the whole number: without
  // it, "lumora_rooms_created_total 1" would also be found in a line ending in 10. The leading
  // newline on the gauges ties the match to the start of a line.
  for (std::string_view line :
       {"lumora_rooms_created_total 1\n", "lumora_peers_registered_total 2\n", "lumora_pair_ok_total 3\n",
        "lumora_pair_failed_total 4\n", "lumora_pair_throttled_total 14\n",
        "lumora_ice_credentials_total 5\n", "lumora_sessions_started_total 6\n",
        "lumora_es_relay_pairs_total 7\n", "lumora_es_relay_rejected_total 8\n",
        "lumora_es_relay_timeouts_total 9\n", "lumora_connections_total{candidate_type=\"host\"} 0\n",
        "lumora_connections_total{candidate_type=\"srflx\"} 10\n",
        "lumora_connections_total{candidate_type=\"prflx\"} 0\n",
        "lumora_connections_total{candidate_type=\"relay\"} 11\n",
        "lumora_es_relay_bytes_total{direction=\"pc_to_tv\"} 18446744073709551615\n",
        "lumora_es_relay_bytes_total{direction=\"tv_to_pc\"} 12\n", "\nlumora_peers_active -1\n",
        "\nlumora_es_relay_active 13\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Searching for single lines would miss extra or repeated ones. An equal count of newlines shows
  // that changed values neither add nor drop a line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(kFresh.begin(), kFresh.end(), '\n'));
}

}  // namespace
}  // namespace lumora::signaling
