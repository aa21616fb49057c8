#pragma once
// Text from outside programs and the kernel (pw-dump output, process names) is not guaranteed to
// be UTF-8; it is repaired before it reaches JSON or the interface.

#include <string>
#include <string_view>

namespace lumora {

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD (the rule of the
// Unicode standard's "substitution of maximal subparts").
std::string utf8_lossy(std::string_view bytes);

}  // namespace lumora
