#pragma once
// Finding LG webOS TVs with SSDP: one M-SEARCH per search target to the multicast group, then
// unicast answers collected until a deadline, merged per device.
//
//   auto found = co_await discovery::discover({.timeout = 3s});   // inside a task on the runtime
//   for (const auto& tv : *found)
//     if (tv.looks_like_lg()) devices.push_back(discovery::from_discovered(tv, paired(tv.device_id())));
//
// A search owns its socket from start to end: nothing survives it, it takes no lock and several
// may run at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/tv/records.hpp"

namespace lumora::lg_ssap::discovery {

inline constexpr std::string_view kWebosSecondScreen = "urn:lge-com:service:webos-second-screen:1";
inline constexpr std::string_view kSsdpAll = "ssdp:all";
// Datagrams are read into a buffer of this size; longer ones are cut to it.
inline constexpr std::size_t kMaxDatagram = 4096;
// Devices kept per search: anyone on the network can answer, and as often as it likes.
inline constexpr std::size_t kMaxDevices = 64;

struct DiscoveryOptions {
  // One M-SEARCH per entry, in this order; an empty list searches for "ssdp:all" alone.
  std::vector<std::string> search_targets{std::string(kWebosSecondScreen), std::string(kSsdpAll)};
  // How long answers are collected, counted from the last M-SEARCH sent.
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  boost::asio::ip::udp::endpoint bind_addr{boost::asio::ip::address_v4::any(), 0};
  // Destination of every M-SEARCH, also written into its HOST line.
  boost::asio::ip::udp::endpoint multicast_addr{boost::asio::ip::make_address_v4("239.255.255.250"), 1900};
  std::uint8_t mx = 2;
};

// One accepted answer. Header values as received, trimmed of surrounding white space.
struct DiscoveredTv {
  std::string st;  // ST, else NT, else empty
  std::optional<std::string> usn;
  std::optional<std::string> location;
  std::optional<std::string> server;
  boost::asio::ip::address address;  // where the datagram came from

  // The USN's part before "::" when it begins with "uuid:", else the source address as text.
  std::string device_id() const;
  // ST naming LG's service or webOS, or a SERVER that mentions webOS or LG.
  bool looks_like_lg() const;

  friend bool operator==(const DiscoveredTv&, const DiscoveredTv&) = default;
};

// The M-SEARCH datagram for one target: six CRLF-ended lines, the last one empty.
std::string msearch_request(const boost::asio::ip::udp::endpoint& multicast_addr,
                            std::string_view search_target, std::uint8_t mx);

// One received datagram, as text; nothing when it is not an acceptable answer (a first line other
// than a 200 status or NOTIFY, or neither ST/NT nor USN).
std::optional<DiscoveredTv> parse_ssdp_response(std::string_view text, const boost::asio::ip::address& from);

// Runs one search on the caller's executor: the answers, one per device id in ascending byte order
// of the ids, at most `kMaxDevices` (the first ones heard; answers for further ids are dropped). Fails only
// when the socket cannot be bound or an M-SEARCH cannot be sent, with the system's error text. Always lasts
// the whole timeout.
boost::asio::awaitable<Result<std::vector<DiscoveredTv>>> discover(DiscoveryOptions options);

// An address as text: dotted IPv4, or compressed IPv6 without brackets and without a zone.
std::string address_text(const boost::asio::ip::address& address);

// The device record for an answer: its id, its source address as host, SERVER as description,
// no port or TLS setting (so SSAP goes to 3001 over TLS), and the caller's paired flag.
tv::TvDevice from_discovered(const DiscoveredTv& tv, bool paired);

}  // namespace lumora::lg_ssap::discovery
