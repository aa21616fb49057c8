/*
 * Ties each enum to its wire strings with a describe_enum overload, chosen by its json::Tag
 * argument, and takes the display texts from the same tables through json::wire_name. The strings
 * carry no enumerator names and match by position alone, so an enum and its list must change
 * together. The overloads have to stay in the enums' namespace, where argument-dependent lookup
 * finds them through the tag's template argument.
 */
#pragma once
// The protocol's closed value sets. On the wire each value is its lower-case (hyphenated) string;
// the declaration order is the order error texts list them in.

#include <cstdint>
#include <string_view>

#include "lumora/protocol/record.hpp"

namespace lumora::protocol {

enum class Role : std::uint8_t { pc, tv };
enum class Platform : std::uint8_t { webos, tizen, androidtv };
enum class Transport : std::uint8_t { webrtc, es_stream };
enum class VideoCodec : std::uint8_t { h264, hevc, av1, vp9 };
enum class AudioCodec : std::uint8_t { opus, pcm };
enum class PairMethod : std::uint8_t { pin, qr, manual };
enum class ControlCap : std::uint8_t { volume, mute, standby, input, launch, key, pointer, text };
// Commands are finer than the capabilities above: volume_set, volume_up and volume_down stand
// beside the single capability volume, and idr has no capability of that name.
enum class ControlCmd : std::uint8_t {
  volume_set,
  volume_up,
  volume_down,
  mute,
  unmute,
  standby,
  input,
  launch,
  key,
  pointer,
  text,
  idr
};
enum class ControlStatus : std::uint8_t { ok, unsupported, error };
enum class CandidateType : std::uint8_t { host, srflx, prflx, relay };
enum class IceTransportPolicy : std::uint8_t { all, relay };

constexpr auto describe_enum(json::Tag<Role>) { return json::enumeration<Role>("pc", "tv"); }
constexpr auto describe_enum(json::Tag<Platform>) {
  return json::enumeration<Platform>("webos", "tizen", "androidtv");
}
constexpr auto describe_enum(json::Tag<Transport>) {
  // The enumerator es_stream needs an underscore in C++, while its wire string has a hyphen, so
  // the string can't be derived from the name.
  return json::enumeration<Transport>("webrtc", "es-stream");
}
constexpr auto describe_enum(json::Tag<VideoCodec>) {
  return json::enumeration<VideoCodec>("h264", "hevc", "av1", "vp9");
}
constexpr auto describe_enum(json::Tag<AudioCodec>) { return json::enumeration<AudioCodec>("opus", "pcm"); }
constexpr auto describe_enum(json::Tag<PairMethod>) {
  return json::enumeration<PairMethod>("pin", "qr", "manual");
}
constexpr auto describe_enum(json::Tag<ControlCap>) {
  return json::enumeration<ControlCap>("volume", "mute", "standby", "input", "launch", "key", "pointer",
                                       "text");
}
constexpr auto describe_enum(json::Tag<ControlCmd>) {
  // Twelve strings for twelve enumerators. A command inserted in only one of the two lists would
  // shift the names of those after it.
  return json::enumeration<ControlCmd>("volume-set", "volume-up", "volume-down", "mute", "unmute", "standby",
                                       "input", "launch", "key", "pointer", "text", "idr");
}
constexpr auto describe_enum(json::Tag<ControlStatus>) {
  return json::enumeration<ControlStatus>("ok", "unsupported", "error");
}
constexpr auto describe_enum(json::Tag<CandidateType>) {
  return json::enumeration<CandidateType>("host", "srflx", "prflx", "relay");
}
constexpr auto describe_enum(json::Tag<IceTransportPolicy>) {
  // The string "relay" also occurs in CandidateType, at index 3 there and 1 here; the enum type
  // keeps them apart.
  return json::enumeration<IceTransportPolicy>("all", "relay");
}

// Display texts: the wire string.
constexpr std::string_view to_string(Role v) { return json::wire_name(v); }
constexpr std::string_view to_string(Platform v) { return json::wire_name(v); }
constexpr std::string_view to_string(ControlStatus v) { return json::wire_name(v); }

// Debug texts, as log fields show them.
std::string_view debug_name(ControlCmd v);          // "VolumeSet", ..., "Idr"
// These texts differ from the wire strings, so they must not be used where a peer reads the
// result.
std::string_view debug_name(IceTransportPolicy v);  // "All", "Relay"

}  // namespace lumora::protocol

// Role, Platform and ControlStatus format as their display text.
template <class E>
requires(std::is_same_v<E, lumora::protocol::Role> || std::is_same_v<E, lumora::protocol::Platform> ||
         std::is_same_v<E, lumora::protocol::ControlStatus>) struct fmt::formatter<E>
    : fmt::formatter<std::string_view> {
  // Only the value is converted here; parsing of the format spec is inherited from the string_view
  // formatter, so width and alignment work: "{:>4}" shows Role::tv as two spaces and "tv".
  template <class Ctx>
  auto format(E v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(lumora::protocol::to_string(v), ctx);
  }
};
