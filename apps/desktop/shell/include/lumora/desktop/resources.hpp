#pragma once
// Where the application's resources live (the receiver page folder "receiver-web" among them),
// and the default window icon.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lumora/core/error.hpp"

namespace lumora::desktop {

// The rule, for an executable in `exe_dir`:
//   1. in a CMake build tree (a CMakeCache.txt two or three levels above `exe_dir`): `exe_dir`;
//   2. else "../lib/Lumora Tandem" beside it, canonical, when that folder exists;
//   3. else, with `appdir` (the APPDIR of a self-mounting image): APPDIR + "/usr/lib/Lumora Tandem";
//   4. else "/usr/lib/Lumora Tandem".
// Steps 3 and 4 do not check that the folder exists.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir,
                                       const std::optional<std::string>& appdir);

// The rule for this process's own executable and environment; fails when the executable's path
// cannot be read.
Result<std::filesystem::path> resource_dir();

// 32 x 32 pixels, 8-bit RGBA, rows from the top: a blue rounded square with a white screen outline
// and a blue play triangle, transparent corners.
inline constexpr int kIconSize = 32;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_icon();

}  // namespace lumora::desktop
