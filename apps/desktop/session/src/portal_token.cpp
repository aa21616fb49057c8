/*
 * Keeps the capture portal's restore token in the user's state directory, one file for each value
 * of `window`, so that a later run can present what an earlier one saved. Loading, saving and
 * forgetting all take the file from `path`; without a state directory they have nothing to work on
 * and return quietly. An unreadable token counts as absent, and a failed write is only logged.
 */
#include "lumora/session/portal_token.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/private_file.hpp"
#include "text.hpp"

namespace lumora::session::portal_token {
namespace {

constexpr std::string_view kPortalTokenTarget = "lumora_session::portal_token";

}  // namespace

std::optional<std::filesystem::path> path(bool window) {
  auto state = xdg_base_dir("XDG_STATE_HOME", ".local/state");
  if (!state) return std::nullopt;
  return *state / "lumora" / (window ? "portal-restore-token-window" : "portal-restore-token");
}

std::optional<std::string> load(bool window) {
  auto file = path(window);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Damaged content is treated like a missing token, so what `load` returns is valid UTF-8 and not
  // blank.
  if (in.bad() || !is_utf8(text)) return std::nullopt;
  std::string_view token = trim_white_space(text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void save(bool window, std::string_view token) {
  auto file = path(window);
  if (!file) return;
  if (file->has_parent_path()) {
    // A failure here is not reported on its own; only the result of the write below is logged.
    std::error_code ignored;
    std::filesystem::create_directories(file->parent_path(), ignored);
  }
  if (auto written = write_private_file(*file, token); !written)
    LUMORA_WARN(kPortalTokenTarget, "не удалось сохранить токен портала",
                {"error", written.error().to_string()}, {"path", file->string()});
}

void forget() {
  for (bool window : {false, true}) {
    if (auto file = path(window)) {
      // The overload with an error code does not throw on a file that cannot be removed, so the
      // second token is still tried.
      std::error_code ignored;
      std::filesystem::remove(*file, ignored);
    }
  }
}

}  // namespace lumora::session::portal_token

namespace lumora::session {

void forget_capture_choice() { portal_token::forget(); }

}  // namespace lumora::session
