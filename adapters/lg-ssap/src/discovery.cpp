/*
 * Finds TVs on the local network over SSDP: it sends one search request per target from a single
 * UDP socket, then gathers answers until a deadline. Each datagram is parsed into a
 * `DiscoveredTv`, whose device id decides whether it is a new device or another answer from a
 * known one. The search returns every device that answered properly, up to a limit, and does not
 * apply `looks_like_lg` itself. `from_discovered` turns a result into the form the TV seam uses.
 */
#include "lumora/lg_ssap/discovery.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include "lumora/core/log.hpp"
#include "lumora/core/text.hpp"
#include "lumora/core/utf8.hpp"

namespace lumora::lg_ssap::discovery {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kDiscoveryTarget = "lumora_lg_ssap::discovery";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Calls `f` for every line: the text split at each CR LF, each piece again at each LF.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  for (;;) {
    // Without a match `find` gives `npos`, and `substr(0, npos)` is the whole rest, so the last
    // piece needs no case of its own. Text that ends in a line break gives one more, empty line.
    const std::size_t crlf = text.find("\r\n");
    std::string_view piece = text.substr(0, crlf);
    for (;;) {
      const std::size_t lf = piece.find('\n');
      f(piece.substr(0, lf));
      if (lf == std::string_view::npos) break;
      piece.remove_prefix(lf + 1);
    }
    if (crlf == std::string_view::npos) break;
    text.remove_prefix(crlf + 2);
  }
}

}  // namespace

std::string msearch_request(const udp::endpoint& multicast_addr, std::string_view search_target,
                            std::uint8_t mx) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nMAN: \"ssdp:discover\"\r\nMX: {}\r\nST: {}\r\n\r\n",
      multicast_addr.address().to_string(), multicast_addr.port(), mx, search_target);
}

// Reads a search answer or a `NOTIFY` announcement; nothing for any other first line, or when
// neither a search target nor a USN identifies the sender.
std::optional<DiscoveredTv> parse_ssdp_response(std::string_view text, const asio::ip::address& from) {
  bool first = true;
  bool accepted = false;
  // Views into `text`, copied into the result before the return, so the caller's text may be a
  // temporary.
  std::optional<std::string_view> st, nt, usn, location, server;
  for_each_line(text, [&](std::string_view line) {
    if (first) {
      first = false;
      const std::string_view status = trim_white_space(line);
      accepted = status.starts_with("HTTP/1.1 200") || status.starts_with("HTTP/1.0 200") ||
                 status.starts_with("NOTIFY");
      return;
    }
    if (!accepted) return;
    line = trim_white_space_end(line);
    // Splits at the first colon only, as values hold colons too: `USN: uuid:ab::urn:x` gives the
    // value `uuid:ab::urn:x`.
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return;
    // Header names are case-insensitive, so they are compared in upper case.
    const std::string name = [&] {
      std::string n(trim_white_space(line.substr(0, colon)));
      for (char& c : n)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return n;
    }();
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    // A header given twice keeps its last value.
    if (name == "ST")
      st = value;
    else if (name == "NT")
      nt = value;
    else if (name == "USN")
      usn = value;
    else if (name == "LOCATION")
      location = value;
    else if (name == "SERVER")
      server = value;
  });
  if (!accepted) return std::nullopt;

  DiscoveredTv tv;
  if (st)
    tv.st = *st;
  else if (nt)
    tv.st = *nt;
  if (tv.st.empty() && !usn) return std::nullopt;
  if (usn) tv.usn.emplace(*usn);
  if (location) tv.location.emplace(*location);
  if (server) tv.server.emplace(*server);
  tv.address = from;
  return tv;
}

std::string address_text(const asio::ip::address& address) {
  // Rebuilding the address from its bytes drops the scope id, so the text does not depend on the
  // local interface the answer came in on.
  if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  return address.to_string();
}

// The part of the USN before `::` is shared by all services of one device: `uuid:ab::urn:x` and
// `uuid:ab` both give `uuid:ab`. Without a `uuid:` head the sender's address is the id.
std::string DiscoveredTv::device_id() const {
  if (usn) {
    const std::string_view head = std::string_view(*usn).substr(0, usn->find("::"));
    if (head.starts_with("uuid:")) return std::string(head);
  }
  return address_text(address);
}

bool DiscoveredTv::looks_like_lg() const {
  const std::string s = ascii_lower(st);
  if (s.find("lge-com") != std::string::npos || s.find("webos") != std::string::npos) return true;
  const std::string srv = ascii_lower(server.value_or(""));
  return srv.find("webos") != std::string::npos || srv.find("lg") != std::string::npos;
}

tv::TvDevice from_discovered(const DiscoveredTv& tv, bool paired) {
  return tv::TvDevice{
      .id = tv.device_id(), .host = address_text(tv.address), .description = tv.server, .paired = paired};
}

// GCC 12 pairs Asio's aligned frame allocation with the sized frame delete and warns, wrongly
// (both are Asio's own thread-local recycling allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::vector<DiscoveredTv>>> discover(DiscoveryOptions options) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if (socket.open(options.bind_addr.protocol(), ec); ec) co_return fail(Error(ec.message()));
  if (socket.bind(options.bind_addr, ec); ec) co_return fail(Error(ec.message()));
  socket.set_option(asio::socket_base::broadcast(true), ec);  // only widens where answers may come from

  // With no targets given, one general search is sent; otherwise the loop would send nothing and
  // the wait would be for no answer.
  if (options.search_targets.empty()) options.search_targets.emplace_back(kSsdpAll);
  for (const std::string& target : options.search_targets) {
    // Must live until the send completes, since `asio::buffer` only refers to it.
    const std::string request = msearch_request(options.multicast_addr, target, options.mx);
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(request), options.multicast_addr,
                                                         asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return fail(Error(send_ec.message()));
  }

  std::vector<char> buffer(kMaxDatagram);
  // Counted from after the last send, so slow sends do not shorten the wait for answers.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  asio::steady_timer timer(socket.get_executor());
  std::map<std::string, DiscoveredTv> found;
  std::size_t dropped = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The timer is cancelled whenever a datagram wins the race below, so it is armed again each
    // time, with the same fixed deadline: a stream of answers cannot prolong the search.
    timer.expires_at(deadline);
    udp::endpoint from;
    // The first to complete cancels the other. `as_tuple` returns errors as values, so a failed
    // receive also ends the race, with index 0, and does not throw.
    auto outcome = co_await (
        socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) break;
    auto [recv_ec, size] = std::get<0>(outcome);
    if (recv_ec) {
      LUMORA_DEBUG(kDiscoveryTarget, "ssdp recv", {"error", recv_ec.message()});
      continue;
    }
    auto answer = parse_ssdp_response(utf8_lossy(std::string_view(buffer.data(), size)), from.address());
    if (!answer) continue;
    std::string id = answer->device_id();
    auto it = found.find(id);
    // The limit stops only new ids; a device already in the map can still be updated.
    if (it == found.end() && found.size() >= kMaxDevices) {
      ++dropped;
      continue;
    }
    // A record whose target names `lge-com` is kept against later answers from the same device,
    // for instance to a general search; any other record gives way to the latest answer.
    if (it != found.end() && it->second.st.find("lge-com") != std::string::npos) continue;
    found.insert_or_assign(std::move(id), std::move(*answer));
  }

  // `dropped` counts answers, not devices: a device left out that answers three times adds three.
  if (dropped)
    LUMORA_WARN(kDiscoveryTarget, "ssdp: answers beyond the device limit left out", {"kept", kMaxDevices},
                {"dropped", dropped});
  std::vector<DiscoveredTv> result;
  result.reserve(found.size());
  // The map is ordered by key, so the result is sorted by device id and not by time of arrival.
  for (auto& [id, tv] : found) result.push_back(std::move(tv));
  co_return result;
}
#pragma GCC diagnostic pop

}  // namespace lumora::lg_ssap::discovery
