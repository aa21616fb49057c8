/*
 * Trims white space from UTF-8 text, formats durations and writes JSON string literals. The trims
 * decode one character at a time through utf8_char_at and stop at the first that is invalid or not
 * white space. They return views into the caller's text, which must outlive the result.
 */
#include "lumora/core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "lumora/core/utf8.hpp"

namespace lumora {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  while (auto c = utf8_char_at(text, 0)) {
    if (!is_white_space(c->code_point)) break;
    text.remove_prefix(c->length);
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto c = utf8_char_at(text, start);
    // The length check stops at a stray continuation byte: in "a \x80" the step back lands on the
    // space, which ends one byte too early.
    if (!c || start + c->length != text.size() || !is_white_space(c->code_point)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string duration_text(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and prints as "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  // The whole units, then the rest in the unit's fraction digits with trailing zeros dropped.
  const auto decimal = [](std::uint64_t whole, std::uint64_t rest, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (rest != 0) {
      // Padding keeps the leading zeros: 1'050'000'000 ns leaves a rest of 50'000'000, written
      // "050000000" and cut to "05", giving "1.05s".
      std::string fraction = fmt::format("{:0{}}", rest, digits);
      while (fraction.ends_with('0')) fraction.pop_back();
      out += '.';
      out += fraction;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "µs");
  return decimal(ns, 0, 0, "ns");
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escape gather between `run` and `p` and are appended in one piece. Bytes
  // from 0x80 up are among them, so UTF-8 passes through unchanged.
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(run, end);
  out += '"';
}

}  // namespace lumora
