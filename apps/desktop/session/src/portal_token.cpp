#include "lumora/session/portal_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "text.hpp"

namespace lumora::session::portal_token {
namespace {

constexpr std::string_view kPortalTokenTarget = "lumora_session::portal_token";

bool write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `data` to a private temporary file beside `file` and renames it over `file`, so that a
// crash or a full disk leaves the old token or the new one, never a part of one, and the token is
// never readable by others. The system's error text on failure.
std::optional<std::string> write_file(const std::filesystem::path& file, std::string_view data) {
  const std::filesystem::path parent = file.parent_path();
  std::string temp = (parent / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::generic_category().message(errno);
  const bool ok = ::fchmod(fd, 0600) == 0 && write_whole(fd, data) && ::fsync(fd) == 0;
  const int write_errno = errno;
  if (::close(fd) != 0 || !ok) {
    const int e = ok ? errno : write_errno;
    ::unlink(temp.c_str());
    return std::generic_category().message(e);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return std::generic_category().message(e);
  }
  if (const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);  // the rename itself survives a crash
    ::close(dir);
  }
  return std::nullopt;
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
    LUMORA_WARN(kPortalTokenTarget, "не удалось сохранить токен портала", {"error", *error},
                {"path", file->string()});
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
