/*
 * Turns a TV record into connection settings, those settings into a WebSocket URL, and the
 * capability flags into debug text.
 */
#include "lumora/tv/records.hpp"

#include <fmt/format.h>

#include <string_view>

#include "lumora/tv/ssap_config.hpp"

namespace lumora::tv {

std::string SsapConfig::url() const {
  const std::string_view scheme = secure ? "wss" : "ws";
  if (host.find(':') != std::string::npos && !host.starts_with('['))
    return fmt::format("{}://[{}]:{}", scheme, host, port);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

SsapConfig TvDevice::ssap_config() const {
  SsapConfig c;
  c.host = host;
  // An absent `tls` leaves the SsapConfig defaults alone; an explicit false also moves the port to
  // 3000.
  if (tls) {
    c.secure = *tls;
    if (!*tls) c.port = 3000;
  }
  // Comes last so that a given port, even 0, wins over the 3000 set above.
  if (port) c.port = *port;
  return c;
}

std::string TvCapabilities::debug() const {
  return fmt::format(
      "TvCapabilities {{ volume: {}, mute: {}, standby: {}, input: {}, launch: {}, key: {}, pointer: {}, "
      "text: {} }}",
      volume, mute, standby, input, launch, key, pointer, text);
}

}  // namespace lumora::tv
