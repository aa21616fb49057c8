#pragma once
// ICE servers of the protocol as webrtcbin takes them: one STUN URI for its "stun-server"
// property and TURN URIs with the credentials inside, one per "add-turn-server" emission.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/protocol/payloads.hpp"

namespace lumora::media::ice {

struct GstIceServers {
  std::vector<std::string> turn;    // servers' order, then each server's URL order
  std::optional<std::string> stun;  // the first STUN URL found

  friend bool operator==(const GstIceServers&, const GstIceServers&) = default;
};

// Never fails; URLs without a scheme, of an unknown scheme, or TURN URLs of a server without both
// a user name and a credential are skipped.
GstIceServers to_gst(const std::vector<protocol::IceServer>& servers);

// RFC 3986 unreserved bytes are kept; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace lumora::media::ice
