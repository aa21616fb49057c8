#pragma once
// Addresses as the records carry them (a receiver's host, an invitation's host).

#include <boost/asio/ip/address.hpp>

namespace lumora::session::receivers {

// `a` without its IPv6 scope: the records hold an address as plain text, without a zone.
inline boost::asio::ip::address without_scope(const boost::asio::ip::address& a) {
  if (a.is_v6()) return boost::asio::ip::address_v6(a.to_v6().to_bytes());
  return a;
}

}  // namespace lumora::session::receivers
