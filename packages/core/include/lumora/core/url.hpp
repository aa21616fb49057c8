#pragma once
// Reading WebSocket URLs ("ws://host:port/path", "wss://...") and "host:port" authorities, the
// one way every client and tool of the program does it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/core/expected.hpp"

namespace lumora {

// Whether a port may carry one leading "+" ("+9000"), as some of the program's own texts allow.
enum class PortSign { digits_only, plus_allowed };

// A decimal port from 0 to 65535, digits only (with `plus_allowed`, one leading "+" first).
std::optional<std::uint16_t> read_port(std::string_view text, PortSign sign = PortSign::digits_only);

enum class UrlFault { scheme, user_info, no_host, open_bracket, authority, port };

struct UrlError {
  UrlFault fault;
  // "URL scheme must be ws or wss", "URL with user information is not supported", "URL has no
  // host", "invalid IPv6 address in URL", "invalid URL authority", "invalid port number in URL".
  std::string_view text() const;
};

// "host", "host:port", "[v6]" or "[v6]:port". A host without brackets holds no ":", no "@", no
// blank or control character. "host:" names no port, as in a URL.
struct HostPort {
  std::string host;  // IPv6 without its brackets
  std::optional<std::uint16_t> port;
};
expected<HostPort, UrlError> read_host_port(std::string_view authority,
                                            PortSign sign = PortSign::digits_only);

struct WsUrl {
  bool tls = false;  // "wss"
  std::string host;  // IPv6 without its brackets
  std::optional<std::uint16_t> port;
  std::string authority;  // as written: the Host header of the upgrade
  std::string target;     // path and query, "/" when the URL has neither; the fragment dropped

  std::uint16_t port_or_scheme_default() const { return port.value_or(tls ? 443 : 80); }
};

// The scheme is "ws" or "wss" in lower case; the authority ends at the first "/", "?" or "#".
expected<WsUrl, UrlError> read_ws_url(std::string_view url, PortSign sign = PortSign::digits_only);

}  // namespace lumora
