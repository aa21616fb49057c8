#include "lumora/core/utf8.hpp"

#include <fmt/format.h>

namespace lumora {
namespace {

// The sequence that starts at `i` with a byte at or above 0x80: the length its first byte calls
// for (0 when it cannot start one) and how many of its bytes are in range, at least 1. The range
// of the second byte excludes overlong forms, surrogates and code points above U+10FFFF.
struct Sequence {
  std::size_t length = 0;
  std::size_t valid = 1;
  bool complete() const { return length != 0 && valid == length; }
};

Sequence sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  Sequence seq;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    seq.length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    seq.length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    seq.length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  while (seq.length != 0 && seq.valid < seq.length && i + seq.valid < s.size()) {
    const unsigned char b = byte(i + seq.valid);
    if (b < (seq.valid == 1 ? lo : 0x80) || b > (seq.valid == 1 ? hi : 0xBF)) break;
    ++seq.valid;
  }
  return seq;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, i);
    if (seq.complete()) {
      out.append(s.substr(i, seq.length));
    } else {
      out.append(kReplacement);
    }
    i += seq.valid;
  }
  return out;
}

std::optional<Utf8Fault> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, i);
    if (!seq.complete())
      return Utf8Fault{
          .index = i, .valid = seq.valid, .incomplete = seq.length != 0 && i + seq.valid >= s.size()};
    i += seq.length;
  }
  return std::nullopt;
}

std::optional<Utf8Char> utf8_char_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return Utf8Char{.code_point = lead, .length = 1};
  const Sequence seq = sequence_at(s, i);
  if (!seq.complete()) return std::nullopt;
  char32_t cp = lead & (0x7F >> seq.length);
  for (std::size_t k = 1; k < seq.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return Utf8Char{.code_point = cp, .length = seq.length};
}

std::string Utf8Fault::to_string() const {
  if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, index);
}

}  // namespace lumora
