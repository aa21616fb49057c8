#pragma once
// Environment look-ups shared by every subsystem.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// The variable's value, or nothing when it is unset.
std::optional<std::string> env_var(const char* name);
// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> env_nonempty(const char* name);

// An XDG base directory: the variable when it holds an absolute path (an empty or relative value
// counts as unset), otherwise `$HOME/<home_relative>`; nothing when neither is usable.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view home_relative);

}  // namespace lumora
