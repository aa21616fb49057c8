/*
 * Turns two protocol enums into static text, one through a table lookup and the other through a
 * single comparison.
 */
#include "lumora/protocol/enums.hpp"

#include <array>

namespace lumora::protocol {

std::string_view debug_name(ControlCmd v) {
  // Indexed by the enumerator's numeric value, so the order here must follow the enum's own.
  static constexpr std::array<std::string_view, 12> kNames = {"VolumeSet", "VolumeUp", "VolumeDown", "Mute",
                                                              "Unmute",    "Standby",  "Input",      "Launch",
                                                              "Key",       "Pointer",  "Text",       "Idr"};
  return kNames[static_cast<std::size_t>(v)];
}

std::string_view debug_name(IceTransportPolicy v) { return v == IceTransportPolicy::all ? "All" : "Relay"; }

}  // namespace lumora::protocol
