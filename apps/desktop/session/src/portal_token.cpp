#include "lumora/session/portal_token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "lumora/session/text.hpp"

namespace lumora::session::portal_token {
namespace {

constexpr std::string_view kTarget = "lumora_session::portal_token";

// Writes all of `data` to a file opened for writing (created 0600, or truncated); the system's
// error text on failure.
std::optional<std::string> write_file(const std::filesystem::path& file, std::string_view data) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::generic_category().message(errno);
  std::optional<std::string> error;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::generic_category().message(errno);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !error) error = std::generic_category().message(errno);
  return error;
}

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
  if (in.bad() || !is_utf8(text)) return std::nullopt;
  std::string_view token = trim_white_space(text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void save(bool window, std::string_view token) {
  auto file = path(window);
  if (!file) return;
  if (file->has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(file->parent_path(), ignored);
  }
  if (auto error = write_file(*file, token))
    LUMORA_WARN(kTarget, "не удалось сохранить токен портала", {"error", *error}, {"path", file->string()});
}

void forget() {
  for (bool window : {false, true}) {
    if (auto file = path(window)) {
      std::error_code ignored;
      std::filesystem::remove(*file, ignored);
    }
  }
}

}  // namespace lumora::session::portal_token

namespace lumora::session {

void forget_capture_choice() { portal_token::forget(); }

}  // namespace lumora::session
