#pragma once
// What the session reads out of a signaling URL ("ws://host:port/ws", "wss://...").

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace lumora::session {

// The port a receiver launched on a TV connects to when the signaling URL names none: the
// desktop's own signaling default, not the scheme's 443 or 80.
inline constexpr std::uint16_t kDefaultSignalingPort = 8443;

// The port a receiver launched on a TV connects to: the URL's port (one leading "+" allowed), or
// kDefaultSignalingPort when it names none or its port does not read. Text that is no ws/wss URL
// gives the number after its last ":" up to the first "/", when that reads.
std::uint16_t signaling_port(std::string_view url);

// Whether the URL starts with "wss://".
bool signaling_tls(std::string_view url);

// (TLS flag, port) of a "ws://" or "wss://" URL with an explicit numeric port (one leading "+"
// allowed); nothing otherwise. No default port.
std::optional<std::pair<bool, std::uint16_t>> signaling_endpoint(std::string_view url);

}  // namespace lumora::session
