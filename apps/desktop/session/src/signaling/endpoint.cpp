#include "signaling/endpoint.hpp"

#include <charconv>

namespace lumora::session {
namespace {

std::optional<std::uint16_t> read_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::uint16_t signaling_port(std::string_view url) {
  auto colon = url.rfind(':');
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 1);
  rest = rest.substr(0, rest.find('/'));
  return read_u16(rest).value_or(8443);
}

bool signaling_tls(std::string_view url) { return url.starts_with("wss://"); }

std::optional<std::pair<bool, std::uint16_t>> signaling_endpoint(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  bool tls = false;
  if (scheme == "wss")
    tls = true;
  else if (scheme != "ws")
    return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = read_u16(authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{tls, *port};
}

}  // namespace lumora::session
