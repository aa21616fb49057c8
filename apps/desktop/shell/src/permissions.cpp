/*
 * Decides whether a window may call a shell operation, using a fixed table compiled into the
 * program. permission_allowed strips the shell prefix from the name, then looks for a row whose
 * operation, window pattern and origin rule all hold; without one the answer is no. The command
 * router first asks is_shell_operation whether a name belongs here at all, and only then asks for
 * the permission.
 */
#include "lumora/desktop/permissions.hpp"

#include <array>

#include "lumora/desktop/config.hpp"

namespace lumora::desktop {
namespace {

// Fills in what the rows have in common: the window label "main" and local_only set to true, so
// is_local has a say in each of them. It is undefined after the table because macros ignore
// namespaces.
#define LUMORA_ALLOW(op) \
  Permission { op, "main", true }

// Operations stand here without the shell prefix, since permission_allowed removes it before
// comparing; a row written with the prefix would not match. The array size is deduced from the
// rows.
constexpr std::array kTable = {
    // application (8)
    LUMORA_ALLOW("app|name"),
    LUMORA_ALLOW("app|version"),
    LUMORA_ALLOW("app|identifier"),
    LUMORA_ALLOW("app|bundle_type"),
    LUMORA_ALLOW("app|shell_version"),
    LUMORA_ALLOW("app|supports_multiple_windows"),
    LUMORA_ALLOW("app|register_listener"),
    LUMORA_ALLOW("app|remove_listener"),
    // events (4)
    LUMORA_ALLOW("event|emit"),
    LUMORA_ALLOW("event|emit_to"),
    LUMORA_ALLOW("event|listen"),
    LUMORA_ALLOW("event|unlisten"),
    // images (5)
    LUMORA_ALLOW("image|new"),
    LUMORA_ALLOW("image|from_bytes"),
    LUMORA_ALLOW("image|from_path"),
    LUMORA_ALLOW("image|rgba"),
    LUMORA_ALLOW("image|size"),
    // menus (22)
    LUMORA_ALLOW("menu|new"),
    LUMORA_ALLOW("menu|append"),
    LUMORA_ALLOW("menu|prepend"),
    LUMORA_ALLOW("menu|insert"),
    LUMORA_ALLOW("menu|remove"),
    LUMORA_ALLOW("menu|remove_at"),
    LUMORA_ALLOW("menu|items"),
    LUMORA_ALLOW("menu|get"),
    LUMORA_ALLOW("menu|popup"),
    LUMORA_ALLOW("menu|create_default"),
    LUMORA_ALLOW("menu|set_as_app_menu"),
    LUMORA_ALLOW("menu|set_as_window_menu"),
    LUMORA_ALLOW("menu|text"),
    LUMORA_ALLOW("menu|set_text"),
    LUMORA_ALLOW("menu|is_enabled"),
    LUMORA_ALLOW("menu|set_enabled"),
    LUMORA_ALLOW("menu|set_accelerator"),
    LUMORA_ALLOW("menu|set_as_windows_menu"),
    LUMORA_ALLOW("menu|set_as_help_menu"),
    LUMORA_ALLOW("menu|is_checked"),
    LUMORA_ALLOW("menu|set_checked"),
    LUMORA_ALLOW("menu|set_icon"),
    // paths (8)
    LUMORA_ALLOW("path|resolve_directory"),
    LUMORA_ALLOW("path|resolve"),
    LUMORA_ALLOW("path|normalize"),
    LUMORA_ALLOW("path|join"),
    LUMORA_ALLOW("path|dirname"),
    LUMORA_ALLOW("path|extname"),
    LUMORA_ALLOW("path|basename"),
    LUMORA_ALLOW("path|is_absolute"),
    // resources (1)
    LUMORA_ALLOW("resources|close"),
    // tray (12)
    LUMORA_ALLOW("tray|new"),
    LUMORA_ALLOW("tray|get_by_id"),
    LUMORA_ALLOW("tray|remove_by_id"),
    LUMORA_ALLOW("tray|set_icon"),
    LUMORA_ALLOW("tray|set_menu"),
    LUMORA_ALLOW("tray|set_tooltip"),
    LUMORA_ALLOW("tray|set_title"),
    LUMORA_ALLOW("tray|set_visible"),
    LUMORA_ALLOW("tray|set_temp_dir_path"),
    LUMORA_ALLOW("tray|set_icon_as_template"),
    LUMORA_ALLOW("tray|set_show_menu_on_left_click"),
    LUMORA_ALLOW("tray|default_window_icon"),
    // webview (4)
    LUMORA_ALLOW("webview|get_all_webviews"),
    LUMORA_ALLOW("webview|webview_position"),
    LUMORA_ALLOW("webview|webview_size"),
    LUMORA_ALLOW("webview|internal_toggle_devtools"),
    // windows (28)
    LUMORA_ALLOW("window|get_all_windows"),
    LUMORA_ALLOW("window|scale_factor"),
    LUMORA_ALLOW("window|inner_position"),
    LUMORA_ALLOW("window|outer_position"),
    LUMORA_ALLOW("window|inner_size"),
    LUMORA_ALLOW("window|outer_size"),
    LUMORA_ALLOW("window|is_fullscreen"),
    LUMORA_ALLOW("window|is_minimized"),
    LUMORA_ALLOW("window|is_maximized"),
    LUMORA_ALLOW("window|is_focused"),
    LUMORA_ALLOW("window|is_decorated"),
    LUMORA_ALLOW("window|is_resizable"),
    LUMORA_ALLOW("window|is_maximizable"),
    LUMORA_ALLOW("window|is_minimizable"),
    LUMORA_ALLOW("window|is_closable"),
    LUMORA_ALLOW("window|is_visible"),
    LUMORA_ALLOW("window|is_enabled"),
    LUMORA_ALLOW("window|is_always_on_top"),
    LUMORA_ALLOW("window|title"),
    LUMORA_ALLOW("window|current_monitor"),
    LUMORA_ALLOW("window|primary_monitor"),
    LUMORA_ALLOW("window|monitor_from_point"),
    LUMORA_ALLOW("window|available_monitors"),
    LUMORA_ALLOW("window|cursor_position"),
    LUMORA_ALLOW("window|theme"),
    LUMORA_ALLOW("window|is_skip_taskbar"),
    LUMORA_ALLOW("window|activity_state"),
    LUMORA_ALLOW("window|internal_toggle_maximize"),
    // log plug-in (1)
    LUMORA_ALLOW("log|log"),
};

#undef LUMORA_ALLOW

// 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 1 = 93. A row added or dropped by accident stops the
// build, so a wanted change must update this number as well.
static_assert(kTable.size() == 93);

// "main" admits just that label, "main*" would also admit "main-2", and "*" admits any label. A
// star elsewhere in the pattern is an ordinary character.
bool matches(std::string_view pattern, std::string_view label) {
  // Patterns are plain labels or end in "*".
  if (pattern.ends_with('*')) return label.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == label;
}

// After the page origin there may be nothing or a slash. A bare prefix test would also accept a
// longer host that merely begins with the same letters.
bool is_local(std::string_view origin) {
  return origin == kPageOrigin ||
         (origin.starts_with(kPageOrigin) && origin.substr(kPageOrigin.size()).starts_with('/'));
}

}  // namespace

// The span refers to a constant with static storage, so callers may keep it for the whole run.
std::span<const Permission> permission_table() { return kTable; }

bool is_shell_operation(std::string_view call) { return call.starts_with(kShellOperationPrefix); }

// The prefix is optional: "app|name" and its prefixed form get the same answer. Operation names
// are compared exactly, case included, and the origin counts only for rows with local_only.
bool permission_allowed(std::string_view operation, std::string_view window_label, std::string_view origin) {
  if (operation.starts_with(kShellOperationPrefix)) operation.remove_prefix(kShellOperationPrefix.size());
  for (const auto& p : kTable) {
    if (p.operation == operation && matches(p.window, window_label) && (!p.local_only || is_local(origin)))
      return true;
  }
  return false;
}

}  // namespace lumora::desktop
