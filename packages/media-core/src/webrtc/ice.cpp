/*
 * Turns the signalling protocol's ICE server list into the URIs webrtcbin accepts: one STUN server
 * and a list of TURN servers with their credentials inside the URI.
 */
#include "lumora/media/ice.hpp"

#include <fmt/format.h>

namespace lumora::media::ice {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// Works byte by byte, so "a:b@c" becomes "a%3Ab%40c" and a UTF-8 character gives one escape per
// byte. Without it a colon or @ in a credential would be read as a URI delimiter.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

GstIceServers to_gst(const std::vector<protocol::IceServer>& servers) {
  GstIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      std::string_view scheme(url.data(), colon);
      std::string_view rest(url);
      rest.remove_prefix(colon + 1);
      // "stun:host" and "stun://host" name the same server.
      rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
      if (scheme == "stun") {
        // The first STUN URL wins; later ones are ignored.
        if (!out.stun) out.stun = fmt::format("stun://{}", rest);
      } else if (scheme == "turn" || scheme == "turns") {
        // A TURN entry without both username and credential is skipped.
        if (!server.username || !server.credential) continue;
        out.turn.push_back(fmt::format("{}://{}:{}@{}", scheme, percent_encode(*server.username),
                                       percent_encode(*server.credential), rest));
      }
    }
  }
  return out;
}

}  // namespace lumora::media::ice
