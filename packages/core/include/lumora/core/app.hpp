#pragma once
// Process-wide product constants.

#include <string_view>

namespace lumora {

// Reverse-domain application identifier: names the cache folder, the Secret Service entries, ...
inline constexpr std::string_view kAppId = "net.lumora.tandem";

}  // namespace lumora
