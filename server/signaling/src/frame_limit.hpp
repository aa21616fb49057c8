#pragma once
// Follows the frame headers in what a WebSocket client sends, just far enough to see each frame's
// payload length: the WebSocket layer bounds whole messages only, and a client may not send one
// frame larger than the server allows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumora::signaling::detail {

class FrameLimit {
 public:
  explicit FrameLimit(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // The next bytes of the stream, from the first frame header on; false from the first header
  // that announces more than the limit on.
  bool feed(std::span<const std::uint8_t> bytes);

 private:
  std::uint64_t max_payload_;
  std::uint64_t payload_left_ = 0;  // of the frame whose header was read last
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_size_ = 0;  // bytes of the next header seen so far
  bool exceeded_ = false;
};

}  // namespace lumora::signaling::detail
