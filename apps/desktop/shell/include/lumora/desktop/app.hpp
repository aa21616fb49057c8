#pragma once
// Process start-up of the desktop application.

#include <functional>
#include <optional>
#include <string>

#include "lumora/core/error.hpp"
#include "lumora/desktop/config.hpp"
#include "lumora/desktop/page.hpp"

namespace lumora::desktop {

inline constexpr int kExitNoGraphicalSession = 2;
inline constexpr int kExitStartupFailure = 101;

// True when DISPLAY, or else WAYLAND_DISPLAY, is present (set to anything, the empty text
// included). `lookup` answers a variable's value or nothing when unset.
bool graphical_session_present(const std::function<std::optional<std::string>(const char*)>& lookup);

// What the shell is built with before the event loop starts.
struct AppContext {
  const PageServer* page = nullptr;
  SemVer version;
};

// Checks the configuration and the embedded page (the document must decode).
Result<AppContext> build_context(const PageServer& page);

// Runs the application: logging, the graphical-session check, the shell's log plug-in, the
// commands, the context (built on a thread of its own) and the window's event loop. Never returns:
// the process ends with the event loop (status 0), or with 2 without a graphical session, or with
// 101 when start-up fails.
[[noreturn]] void run();

}  // namespace lumora::desktop
