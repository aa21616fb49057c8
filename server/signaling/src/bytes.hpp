#pragma once
// A text's bytes as OpenSSL's digests and the Base64 coder take them.

#include <cstdint>
#include <span>
#include <string_view>

namespace lumora::signaling::detail {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace lumora::signaling::detail
