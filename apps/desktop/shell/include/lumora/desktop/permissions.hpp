#pragma once
// The shell operations the page may call: one fixed table for the window "main", granted only to
// content from the application's own page origin. The application's own commands never consult
// it.

#include <span>
#include <string_view>

namespace lumora::desktop {

// A page call naming a shell operation reads "plugin:<area>|<operation>".
inline constexpr std::string_view kShellOperationPrefix = "plugin:";

struct Permission {
  std::string_view operation;  // "<area>|<operation>", e.g. "event|listen"
  std::string_view window;     // window label pattern
  bool local_only = true;      // only for the page's own origin
};

std::span<const Permission> permission_table();

// True for a call name that marks a shell operation.
bool is_shell_operation(std::string_view call);

// `operation` as the page names it (with or without the "plugin:" prefix); `origin` of the calling
// document.
bool permission_allowed(std::string_view operation, std::string_view window_label, std::string_view origin);

}  // namespace lumora::desktop
