#pragma once
// Where peers can reach this desktop. The route towards a peer is found by connecting a UDP
// socket, which only picks the source address: no packet is sent. Nothing here fails; a problem
// yields no address or an empty list. A host name costs a blocking name lookup.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace lumora::session::net {

// The local address of an IPv4 UDP socket connected to `target` ("host:port", a name or an IPv4
// address); nothing when it cannot connect or the address is unspecified or loopback.
std::optional<boost::asio::ip::address> route_ip_for(std::string_view target);

// The local address on the route to `host` (a name or an IPv4 address, without port), else the
// first of `local_ipv4s`, else nothing.
std::optional<boost::asio::ip::address> local_ip_for(std::string_view host);

// The machine's non-loopback IPv4 addresses in the system's interface order, with the address of
// the default route (towards 192.0.2.1) moved, or added, to the front.
std::vector<boost::asio::ip::address> local_ipv4s();

}  // namespace lumora::session::net
