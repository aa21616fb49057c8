#pragma once
// The top-level windows of the X11 desktop that can be captured as a "window" source. Read from
// `xprop`: the window manager's client list, then each window's title, class and process id.
// Under Wayland windows are picked in the portal's dialog instead, so the list is empty there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::media::window {

struct WindowInfo {
  std::uint64_t handle = 0;  // the X11 window id
  std::string title;         // never empty
  std::optional<std::uint32_t> pid;
  std::optional<std::string> app;  // the class part of WM_CLASS

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// JSON toward the interface: handle, title, pid, app; pid and app left out when absent.
constexpr auto describe(json::Tag<WindowInfo>) {
  using R = WindowInfo;
  return json::record<R>("WindowInfo", json::field("handle", &R::handle), json::field("title", &R::title),
                         json::field("pid", &R::pid), json::field("app", &R::app));
}

// Never fails: a failure ends in a shorter or empty list. Blocks while `xprop` runs.
std::vector<WindowInfo> list_windows();

namespace x11 {

// Runs `xprop` (through PATH) with the arguments; its standard output as UTF-8 text (invalid
// sequences replaced), or the error "xprop [\"a\", \"b\"]: код N" for a failure status, or the
// OS's error text when it cannot be started.
Result<std::string> xprop(const std::vector<std::string>& args);
// A property value without its quotes and escapes; none for "not found" or an empty text.
std::optional<std::string> unquote(std::string_view text);
// The window ids of `xprop -root _NET_CLIENT_LIST` output, in output order.
std::vector<std::uint64_t> parse_client_list(std::string_view output);
// Title, class and pid from the output of `xprop -id <id> _NET_WM_NAME WM_NAME WM_CLASS _NET_WM_PID`;
// none when the window has no title.
std::optional<WindowInfo> parse_window(std::uint64_t handle, std::string_view output);

std::vector<WindowInfo> list_windows();

}  // namespace x11
}  // namespace lumora::media::window
