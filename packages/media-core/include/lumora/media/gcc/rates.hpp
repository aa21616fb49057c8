#pragma once
// The fixed rates of the sender: the bounds that congestion control starts from, what the
// estimate leaves for the picture once the sound has its share, the floor of the loss-driven rule
// and the sound's own rate. Each becomes an integer only where a property or a kbit/s value is
// handed over.

#include "lumora/media/gcc/units.hpp"

namespace lumora::media::gcc {

// "min-bitrate" of "rtpgccbwe" never starts above this, whatever the target.
inline constexpr DataRate kMinBitrateCap = DataRate::bps(1'500'000);
// Subtracted from the estimate of the link before it becomes the encoder's bitrate.
inline constexpr DataRate kAudioAllowance = DataRate::kbps(150);
// The lowest encoder bitrate that an estimate sets.
inline constexpr DataRate kLowestVideo = DataRate::kbps(300);
// The loss-driven rule never returns less, and its ceiling is never lower.
inline constexpr DataRate kLossRuleFloor = DataRate::kbps(1500);
// "bitrate" of "opusenc".
inline constexpr DataRate kOpusBitrate = DataRate::bps(128'000);

}  // namespace lumora::media::gcc
