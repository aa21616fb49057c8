#pragma once
// What the desktop shell is built with: the application's identity, its one window, the page's
// security policy. All of it is constant; nothing is read from a file at run time.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lumora/core/app.hpp"

namespace lumora::desktop {

inline constexpr std::string_view kProductName = "Lumora Tandem";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = lumora::kAppId;

struct SemVer {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros; nothing otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string_view name = kProductName;
  std::string_view version = kVersion;
  std::string_view description = "Lumora Tandem — настольный клиент для трансляции рабочего стола";
  std::string_view package_name = "lumora-desktop";
};
inline constexpr PackageInfo kPackageInfo{};

struct WindowSpec {
  std::string_view label = "main";
  std::string_view content = "index.html";
  std::string_view title = kProductName;
  int width = 960;  // logical pixels of the content area
  int height = 720;
  int min_width = 720;
  int min_height = 520;
  bool resizable = true;
  bool decorations = true;
  bool centered = false;  // the window system places it
};
inline constexpr WindowSpec kMainWindow{};

// The page's own origin: the shell's page scheme with the host "localhost" ("'self'" in the
// policy).
inline constexpr std::string_view kPageScheme = "lumora";
inline constexpr std::string_view kPageOrigin = "lumora://localhost";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Where the page's build tool serves the page during development; the program itself always
// serves the embedded table.
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:1420";

}  // namespace lumora::desktop
