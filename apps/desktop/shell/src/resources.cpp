/*
 * Finds the directory of the application's resources and draws its default icon. The search starts
 * from the path of the running executable and goes from a build tree over an installation beside
 * the executable to the packaged locations. The icon is computed at compile time, so default_icon
 * only hands out a constant.
 */
#include "lumora/desktop/resources.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumora/core/env.hpp"
#include "lumora/desktop/config.hpp"

namespace lumora::desktop {
namespace fs = std::filesystem;

namespace {

// Captured once, as early as the first call: a later rename of the executable does not change it.
const Result<fs::path>& exe_path() {
  static const Result<fs::path> path = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // The static keeps a failure too, so later calls report the same error without trying again.
    if (ec) return fail("executable path: {}", ec.message());
    return p;
  }();
  return path;
}

// The executable may lie two or three levels below the build root. A file system error counts as
// "not there".
bool is_cmake_build_tree(const fs::path& exe_dir) {
  std::error_code ec;
  return fs::exists(exe_dir / ".." / ".." / "CMakeCache.txt", ec) ||
         fs::exists(exe_dir / ".." / ".." / ".." / "CMakeCache.txt", ec);
}

}  // namespace

// For an executable in /opt/x/bin the second choice is /opt/x/lib plus the product name, taken
// only if it is a directory. The last two choices are returned without looking whether they exist.
fs::path resource_dir_for(const fs::path& exe_dir, const std::optional<std::string>& appdir) {
  if (is_cmake_build_tree(exe_dir)) return exe_dir;
  std::error_code ec;
  fs::path beside = exe_dir / ".." / "lib" / kProductName;
  if (fs::is_directory(beside, ec)) {
    fs::path canonical = fs::canonical(beside, ec);
    if (!ec) return canonical;
  }
  if (appdir) return fs::path(*appdir + "/usr/lib/" + std::string(kProductName));
  return fs::path("/usr/lib/" + std::string(kProductName));
}

Result<fs::path> resource_dir() {
  const auto& exe = exe_path();
  if (!exe) return fail(exe.error());
  return resource_dir_for(exe->parent_path(), env_var("APPDIR"));
}

namespace {

// Pixels are stored row by row, four bytes each in the order red, green, blue, alpha. Untouched
// ones stay zero and thus transparent.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  constexpr int n = kIconSize;
  constexpr int radius = 6;
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::size_t i = static_cast<std::size_t>((y * n + x) * 4);
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Rounded square: outside the corner circles stays transparent.
      int cx = x < radius ? radius : (x >= n - radius ? n - 1 - radius : x);
      int cy = y < radius ? radius : (y >= n - radius ? n - 1 - radius : y);
      int dx = x - cx;
      int dy = y - cy;
      if (dx * dx + dy * dy > radius * radius) continue;
      put(x, y, 0x25, 0x63, 0xeb);
      // Screen outline, two pixels wide, and its stand.
      bool in_screen = x >= 5 && x <= 26 && y >= 7 && y <= 22;
      bool inner = x >= 7 && x <= 24 && y >= 9 && y <= 20;
      bool stand = (y >= 23 && y <= 24 && x >= 14 && x <= 17) || (y == 25 && x >= 10 && x <= 21);
      if ((in_screen && !inner) || stand) put(x, y, 0xff, 0xff, 0xff);
      if (inner) {
        put(x, y, 0xff, 0xff, 0xff);
        // Play triangle pointing right, in blue on the white screen.
        int tx = x - 13;
        int ty = y - 15;
        // The triangle narrows to the right: at tx = 0 it covers ty from -3 to 3, at tx = 6 only
        // ty = 0.
        if (tx >= 0 && tx <= 6 && 2 * (ty < 0 ? -ty : ty) <= 6 - tx + 1) put(x, y, 0x25, 0x63, 0xeb);
      }
    }
  }
  return px;
}

constexpr auto kIcon = draw_icon();

}  // namespace

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_icon() { return kIcon; }

}  // namespace lumora::desktop
