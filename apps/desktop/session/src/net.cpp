/*
 * Finds this machine's own addresses, by asking the kernel which source address it would use
 * towards a target and by listing the interfaces. `local_ip_for` tries the route first and falls
 * back on `local_ipv4s`, which in turn uses `route_ip_for` to decide which address goes to the
 * front.
 */
#include "lumora/session/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lumora/core/fd.hpp"
#include "lumora/core/url.hpp"

namespace lumora::session::net {
namespace {

namespace ip = boost::asio::ip;

bool usable(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback()) return false;
  return true;
}

ip::address from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    return ip::address_v6(bytes);
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  return ip::address_v4(ntohl(in->sin_addr.s_addr));
}

}  // namespace

std::optional<ip::address> route_ip_for(std::string_view target) {
  OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

  auto read = read_host_port(target);
  if (!read || !read->port) return std::nullopt;
  const std::string& host = read->host;
  const std::string port = std::to_string(*read->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // This blocks the calling thread while a host name is looked up.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  bool connected = false;
  // Connecting a UDP socket sends nothing; it only makes the kernel choose a route and with it the
  // source address read below. The socket is IPv4, so an IPv6 result fails to connect and the loop
  // tries the next one.
  for (addrinfo* ai = found; ai && !connected; ai = ai->ai_next)
    connected = ::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  if (!connected) return std::nullopt;

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  ip::address address = from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
  if (!usable(address)) return std::nullopt;
  return address;
}

std::optional<ip::address> local_ip_for(std::string_view host) {
  std::string target(host);
  // Any port would do, since no packet is sent, but `route_ip_for` refuses a target without one.
  target += ":9";
  if (auto routed = route_ip_for(target)) return routed;
  auto all = local_ipv4s();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<ip::address> local_ipv4s() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
      ip::address address = from_sockaddr(it->ifa_addr);
      if (address.to_v4().to_bytes()[0] == 127) continue;
      out.push_back(address);
    }
    ::freeifaddrs(list);
  }
  if (auto route = route_ip_for("192.0.2.1:9")) {
    // Erasing first keeps the address from appearing twice: with interfaces A and B and a route
    // through B, the list becomes B, A. If the interfaces could not be listed, the route's address
    // may still be the one entry.
    std::erase(out, *route);
    out.insert(out.begin(), *route);
  }
  return out;
}

}  // namespace lumora::session::net
