#pragma once
// Small text helpers of the session library: the core's white-space trim and UTF-8 check.

#include "lumora/core/text.hpp"
#include "lumora/core/utf8.hpp"

namespace lumora::session {

using lumora::is_utf8;
using lumora::trim_white_space;

}  // namespace lumora::session
