#pragma once
// Small text helpers of the session library.

#include <string_view>

#include "lumora/core/utf8.hpp"

namespace lumora::session {

// `text` without the Unicode white space (the White_Space property: ASCII blanks and controls
// \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end. `text` must be UTF-8.
std::string_view trim_white_space(std::string_view text);

// Whether `bytes` is well-formed UTF-8: the core's check.
using lumora::is_utf8;

}  // namespace lumora::session
