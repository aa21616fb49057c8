#pragma once
// The application window: a GTK 3 window holding a WebKitGTK view that shows the page from the
// page scheme, with the bridge between the page and the command router.
//
// The page's side of the bridge:
//   window.webkit.messageHandlers.lumora.postMessage({cmd: "session_status", args: {...}})
// returns a Promise that resolves with the command's JSON answer or rejects with its error text.
// Events arrive as `window` events of the event's name ("session-event"), the payload in `detail`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/core/error.hpp"
#include "lumora/desktop/config.hpp"
#include "lumora/desktop/page.hpp"
#include "lumora/desktop/router.hpp"

namespace lumora::desktop {

inline constexpr std::string_view kBridgeHandler = "lumora";

// The script that delivers one event to the page.
std::string event_script(std::string_view event, const json::Value& payload);

// Where the webview keeps the page's data (local storage among it), so that it survives a restart:
// "<XDG_DATA_HOME or ~/.local/share>/net.lumora.tandem/webview", and its cache under
// XDG_CACHE_HOME likewise.
std::optional<std::filesystem::path> webview_data_dir();
std::optional<std::filesystem::path> webview_cache_dir();

struct ShellOptions {
  const PageServer* page = nullptr;
  const CommandRouter* router = nullptr;
  WindowSpec window = kMainWindow;
  std::optional<std::filesystem::path> data_dir = webview_data_dir();
  std::optional<std::filesystem::path> cache_dir = webview_cache_dir();
#ifdef NDEBUG
  bool developer_tools = false;
#else
  bool developer_tools = true;
#endif
};

// Opens the window and runs the event loop on the calling thread (which becomes the GTK main
// thread) until the window is closed. Fails when the toolkit cannot start (no display reachable).
Result<> run_shell(const ShellOptions& options);

}  // namespace lumora::desktop
