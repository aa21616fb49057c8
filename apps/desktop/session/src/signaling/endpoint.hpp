#pragma once
// What the session reads out of a signaling URL ("ws://host:port/ws", "wss://...").

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace lumora::session {

// The port a receiver launched on a TV connects to: the text after the URL's last ":" up to the
// first "/", as a decimal u16 (one leading "+" allowed); 8443 when that does not read. So a
// "wss://" URL without a port gives 8443, not 443.
std::uint16_t signaling_port(std::string_view url);

// Whether the URL starts with "wss://".
bool signaling_tls(std::string_view url);

// (TLS flag, port) of a "ws://" or "wss://" URL with an explicit numeric port; nothing otherwise.
// No default port.
std::optional<std::pair<bool, std::uint16_t>> signaling_endpoint(std::string_view url);

}  // namespace lumora::session
