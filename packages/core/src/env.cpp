/*
 * Reads environment variables as optional strings and resolves base directories from them.
 */
#include "lumora/core/env.hpp"

#include <cstdlib>

namespace lumora {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view home_relative) {
  if (auto v = env_nonempty(variable)) {
    std::filesystem::path p(*v);
    // A relative path counts as unset, so the HOME fallback applies; without a usable HOME either,
    // the caller gets nothing.
    if (p.is_absolute()) return p;
  }
  if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home) / home_relative;
  return std::nullopt;
}

}  // namespace lumora
