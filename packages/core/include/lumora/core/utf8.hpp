#pragma once
// Text from outside programs and the kernel (pw-dump output, process names) is not guaranteed to
// be UTF-8; it is repaired before it reaches JSON or the interface.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD (the rule of the
// Unicode standard's "substitution of maximal subparts").
std::string utf8_lossy(std::string_view bytes);

// The first fault of `bytes` as UTF-8: where its sequence starts and how many of its bytes are
// valid before the fault (at least 1); `incomplete` when the bytes end inside the sequence.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t valid = 1;
  bool incomplete = false;
  // In the wording of Rust's `Utf8Error`, which peers and logs already know.
  std::string to_string() const;
};
std::optional<Utf8Fault> utf8_fault(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) { return !utf8_fault(bytes); }

// One well-formed character: its code point and how many bytes it takes.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};
// The character whose sequence starts at `bytes[index]`; nothing when the bytes there are not
// well-formed UTF-8 (the same rule as `utf8_fault`) or `index` is past the end.
std::optional<Utf8Char> utf8_char_at(std::string_view bytes, std::size_t index);

}  // namespace lumora
