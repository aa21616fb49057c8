/*
 * Creates, prints and parses UUIDs held as 16 bytes in the order they are printed. Parsing takes
 * 32 bare hex digits or the hyphenated form, which may stand in braces or after "urn:uuid:";
 * printing gives the lowercase hyphenated form.
 */
#include "lumora/core/uuid.hpp"

#include <fmt/format.h>

#include "lumora/core/hex.hpp"
#include "lumora/core/random.hpp"

namespace lumora {
namespace {

// Indexes of the hyphens in the 36-character form, whose groups have 8, 4, 4, 4 and 12 digits.
constexpr std::size_t kGroupEnds[] = {8, 13, 18, 23};

bool is_hyphen_position(std::size_t i) {
  for (auto p : kGroupEnds)
    if (p == i) return true;
  return false;
}

}  // namespace

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  secure_random(b);
  // The high half of byte 6 holds version 4 and the top two bits of byte 8 the variant: 0xff
  // becomes 0x4f here and 0xbf below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

bool Uuid::is_nil() const {
  for (auto v : bytes_)
    if (v) return false;
  return true;
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 0xf];
  }
  return out;
}

expected<Uuid, std::string> Uuid::parse(std::string_view s) {
  std::string_view body = s;
  bool hyphenated = false;
  if (s.size() == 32) {
    hyphenated = false;
  } else if (s.size() == 36) {
    hyphenated = true;
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    body = s.substr(1, 36);
    hyphenated = true;
  } else if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    body = s.substr(9);
    hyphenated = true;
  } else {
    return unexpected(fmt::format(
        "invalid length: expected length 32 for simple format or 36 for hyphenated format, found {}",
        s.size()));
  }
  std::array<std::uint8_t, 16> b{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && is_hyphen_position(i)) {
      if (c != '-')
        return unexpected(fmt::format("invalid group separator at position {}: expected '-'", i + 1));
      continue;
    }
    // Positions in the messages count from 1 within `body`, so a brace or prefix is not counted.
    int v = hex_digit_value(c);
    if (v < 0) {
      return unexpected(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                      "[0-9a-fA-F-], found `{}` at {}",
                      c, i + 1));
    }
    // The first digit of a pair fills the high half: "a7" stores 0xa0, then 0xa7. The length
    // checks limit `nibble` to 32 digits.
    b[nibble / 2] = static_cast<std::uint8_t>(b[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return Uuid(b);
}

}  // namespace lumora
