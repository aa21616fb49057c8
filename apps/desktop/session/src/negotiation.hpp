#pragma once
// What the desktop agrees with a receiver from its hello: the transport and the frame rate.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "lumora/protocol/enums.hpp"

namespace lumora::session {

// "webrtc" wherever the receiver lists it, else "es-stream" when listed, else none.
std::optional<protocol::Transport> choose_transport(std::span<const protocol::Transport> offered);

// A receiver's 64-bit count in a 32-bit field: values beyond the range stay at its largest value
// instead of wrapping into a small one.
constexpr std::uint32_t saturate_u32(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

// The receiver's `maxFps` when it lowers the configured rate (present, not 0, below it); the
// stream then runs at that rate and the "capabilities" reply announces it.
std::optional<std::uint32_t> lowered_fps(std::uint32_t configured,
                                         std::optional<std::uint64_t> receiver_max_fps);

}  // namespace lumora::session
