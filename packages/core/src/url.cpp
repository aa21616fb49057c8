/*
 * Splits a ws or wss URL into host, optional port, authority and request target. read_ws_url cuts
 * out the authority and passes it to read_host_port, which leaves the digits to read_port; the
 * first fault met is returned as a UrlError. No default port is filled in, so a caller must handle
 * an empty one.
 */
#include "lumora/core/url.hpp"

#include <algorithm>

namespace lumora {
namespace {

unexpected<UrlError> url_fault(UrlFault fault) { return unexpected<UrlError>(UrlError{fault}); }

// Bytes from 0x80 up pass, so a host written in UTF-8 is accepted, while spaces and control
// characters are refused.
bool plain_host_char(char c) {
  return static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != ':' && c != '@';
}

}  // namespace

std::optional<std::uint16_t> read_port(std::string_view text, PortSign sign) {
  if (sign == PortSign::plus_allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so `value` never exceeds 655359 and cannot overflow, however long
    // the text is. Leading zeros are harmless: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string_view UrlError::text() const {
  switch (fault) {
    case UrlFault::scheme:
      return "URL scheme must be ws or wss";
    case UrlFault::user_info:
      return "URL with user information is not supported";
    case UrlFault::no_host:
      return "URL has no host";
    case UrlFault::open_bracket:
      return "invalid IPv6 address in URL";
    case UrlFault::authority:
      return "invalid URL authority";
    case UrlFault::port:
      break;
  }
  return "invalid port number in URL";
}

expected<HostPort, UrlError> read_host_port(std::string_view authority, PortSign sign) {
  if (authority.find('@') != std::string_view::npos) return url_fault(UrlFault::user_info);
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return url_fault(UrlFault::open_bracket);
    // The brackets are dropped: "[::1]:80" gives the host "::1" and the port text "80".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_fault(UrlFault::authority);
      port_text = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without its brackets cannot be told from a host and a port.
    if (authority.find(':', colon + 1) != std::string_view::npos) return url_fault(UrlFault::authority);
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return url_fault(UrlFault::no_host);
  if (!authority.starts_with('[') && !std::ranges::all_of(host, plain_host_char))
    return url_fault(UrlFault::authority);
  HostPort out{.host = std::string(host), .port = std::nullopt};
  // A colon with nothing after it, as in "host:", counts as no port and is not a fault.
  if (port_text && !port_text->empty()) {
    out.port = read_port(*port_text, sign);
    if (!out.port) return url_fault(UrlFault::port);
  }
  return out;
}

expected<WsUrl, UrlError> read_ws_url(std::string_view url, PortSign sign) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return url_fault(UrlFault::scheme);
  }
  // With no delimiter `end` is npos, and the authority is the whole rest.
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  auto host_port = read_host_port(authority, sign);
  if (!host_port) return unexpected<UrlError>(host_port.error());
  out.host = std::move(host_port->host);
  out.port = host_port->port;
  // Kept as written, with any brackets and port that `host` has lost.
  out.authority = std::string(authority);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  target = target.substr(0, target.find('#'));
  out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return out;
}

}  // namespace lumora
