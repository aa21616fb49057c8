#pragma once
// 128-bit UUIDs: version-4 generation from the OS's CSPRNG, the canonical hyphenated lower-case
// text form, and parsing of the four accepted text forms (32 hex digits, hyphenated, braced,
// "urn:uuid:" prefixed; hex digits of either case).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumora/core/expected.hpp"

namespace lumora {

class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid new_v4();
  static constexpr Uuid nil() { return Uuid{}; }
  // On failure the text says what is wrong (without a prefix).
  static expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;  // 36 characters, lower case
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace lumora

template <>
struct std::hash<lumora::Uuid> {
  std::size_t operator()(const lumora::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
