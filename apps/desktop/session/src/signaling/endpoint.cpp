#include "signaling/endpoint.hpp"

#include "lumora/core/url.hpp"

namespace lumora::session {

std::uint16_t signaling_port(std::string_view url) {
  if (auto read = read_ws_url(url, PortSign::plus_allowed)) return read->port.value_or(kDefaultSignalingPort);
  // The configuration may hold text that is no ws/wss URL (a bare port, an upper-case scheme); its
  // port is what follows the last ":", up to the first "/".
  const auto colon = url.rfind(':');
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 1);
  rest = rest.substr(0, rest.find('/'));
  return read_port(rest, PortSign::plus_allowed).value_or(kDefaultSignalingPort);
}

bool signaling_tls(std::string_view url) { return url.starts_with("wss://"); }

std::optional<std::pair<bool, std::uint16_t>> signaling_endpoint(std::string_view url) {
  auto read = read_ws_url(url, PortSign::plus_allowed);
  if (!read || !read->port) return std::nullopt;
  return std::pair{read->tls, *read->port};
}

}  // namespace lumora::session
