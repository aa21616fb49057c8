/*
 * Walks a WebSocket byte stream frame by frame, gathering header bytes one at a time and skipping
 * payloads unread, so a split anywhere between two calls does no harm.
 */
#include "frame_limit.hpp"

#include <algorithm>

namespace lumora::signaling::detail {

bool FrameLimit::feed(std::span<const std::uint8_t> bytes) {
  while (!exceeded_ && !bytes.empty()) {
    if (payload_left_ > 0) {
      auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
      payload_left_ -= skipped;
      bytes = bytes.subspan(skipped);
      continue;
    }
    header_[header_size_++] = bytes.front();
    bytes = bytes.subspan(1);
    if (header_size_ < 2) continue;
    std::uint8_t length7 = header_[1] & 0x7f;
    // Values 126 and 127 announce a longer length in the next two or eight bytes, high byte first:
    // 126, 0x01, 0x00 is 256.
    std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    std::size_t mask = (header_[1] & 0x80) ? 4 : 0;
    if (header_size_ < 2 + extended + mask) continue;
    std::uint64_t length = length7;
    if (extended > 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
    }
    // Reset even for an empty payload, as the next byte then starts another header.
    header_size_ = 0;
    if (length > max_payload_) exceeded_ = true;
    payload_left_ = length;
  }
  return !exceeded_;
}

}  // namespace lumora::signaling::detail
