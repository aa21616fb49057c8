/*
 * Encodes one text message as unmasked WebSocket frames: the headers, and the payload of a message
 * that fits one frame, are appended to the output string, while a larger payload stays where it is
 * and is recorded as splices.
 */
#include "batching_stream.hpp"

namespace lumora::signaling::detail {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kContinuation = 0x0;

void append_header(std::string& out, std::uint8_t first, std::size_t size) {
  out.push_back(static_cast<char>(first));
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  }
}

}  // namespace

void append_text_frames(std::string& out, std::vector<Splice>& splices, const Text& text,
                        std::size_t fragment) {
  const std::string& payload = *text;
  if (payload.size() <= fragment) {
    append_header(out, kFin | kText, payload.size());
    out.append(payload);
    return;
  }
  std::uint8_t opcode = kText;
  for (std::size_t begin = 0; begin < payload.size(); begin += fragment) {
    std::size_t size = std::min(fragment, payload.size() - begin);
    bool last = begin + size == payload.size();
    append_header(out, static_cast<std::uint8_t>((last ? kFin : 0) | opcode), size);
    // `out.size()` is read after the header was appended, so the slice goes out right behind it. A
    // payload of 10000 bytes at 4096 gives slices of 4096, 4096 and 1808, the last one with
    // `kFin`.
    splices.push_back(Splice{out.size(), text, begin, size});
    opcode = kContinuation;
  }
}

}  // namespace lumora::signaling::detail
