/*
 * Trims Unicode white space from both ends of a UTF-8 text, one whole character at a time, and
 * returns a view into the caller's text. A text of nothing but white space gives an empty view.
 */
#include "text.hpp"

#include <cstddef>
#include <cstdint>

namespace lumora::session {
namespace {

// The code points with Unicode's White_Space property; the zero-width space U+200B is not among
// them.
bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// The caller makes sure that len bytes exist from i. The bytes E3 80 80 give 0x3 << 12, which is
// U+3000.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
    // The length is tested first, so a sequence cut off by the end of the text is never decoded.
    if (begin + len > text.size() || !white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // A length that differs from what the lead byte announces marks a malformed character, which
    // ends the trimming.
    std::size_t len = end - start;
    if (len != sequence_length(static_cast<unsigned char>(text[start])) ||
        !white_space(decode_at(text, start, len)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace lumora::session
