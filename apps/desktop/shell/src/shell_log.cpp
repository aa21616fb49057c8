/*
 * Sends GLib's log records to stdout and, when a folder is given, to a file rotated by size.
 * install_shell_log creates the file object before it registers write_record, which drops debug
 * records, formats the others with log::format_line and hands the same line to both outputs.
 * RotatingLogFile opens its file on the first write, and its mutex covers the descriptor and the
 * size count, so lines from several threads stay whole.
 */
#include "lumora/desktop/shell_log.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "lumora/desktop/config.hpp"

namespace lumora::desktop {
namespace fs = std::filesystem;

std::optional<fs::path> log_dir() {
  auto base = xdg_base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / std::string(kIdentifier) / "logs";
}

RotatingLogFile::RotatingLogFile(fs::path folder, std::string_view name, std::size_t limit)
    : folder_(std::move(folder)), path_(folder_ / std::string(name)), limit_(limit) {}

// Needs mutex_ held. size_ starts at the file's present length, so lines from an earlier run count
// toward the limit.
Result<> RotatingLogFile::open_locked() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return fail("log folder {}: {}", folder_.string(), ec.message());
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd_) return fail("log file {}: {}", path_.string(), std::strerror(errno));
  struct stat st {};
  size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return {};
}

Result<> RotatingLogFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!fd_) {
    if (auto r = open_locked(); !r) return r;
  }
  const std::size_t need = line.size() + 1;
  // A line into an empty file never rotates, whatever its length. With limit_ 100 and size_ 90, a
  // 9-byte line needs 10 and still fits; a 10-byte line rotates first.
  if (size_ > 0 && size_ + need > limit_) {
    fd_.reset();
    fs::path old = path_;
    old += ".1";
    std::error_code ec;
    // Replaces an earlier ".1", so one old file is kept. On failure fd_ stays empty, and the next
    // write reopens the file and tries again.
    fs::rename(path_, old, ec);
    if (ec) return fail("log rotation {}: {}", path_.string(), ec.message());
    if (auto r = open_locked(); !r) return r;
  }
  std::string out(line);
  out += '\n';
  const char* p = out.data();
  std::size_t left = out.size();
  // write may take only part of the line, so size_ grows by what was really written.
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("log file {}: {}", path_.string(), std::strerror(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

std::unique_ptr<RotatingLogFile>& log_file() {
  static std::unique_ptr<RotatingLogFile> file;
  return file;
}

// Flags can carry several bits; the gravest one wins because it is tested first.
std::optional<log::Level> level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return std::nullopt;  // debug: below the plug-in's level
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  auto level = level_of(flags);
  if (!level) return G_LOG_WRITER_HANDLED;
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (!fields[i].value) continue;
    // A negative length marks a NUL-terminated value; otherwise the bytes need no terminator.
    std::string_view value = fields[i].length < 0
                                 ? std::string_view(static_cast<const char*>(fields[i].value))
                                 : std::string_view(static_cast<const char*>(fields[i].value),
                                                    static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = value;
    if (key == "MESSAGE") message = value;
  }
  std::string stamped = log::format_line({*level, std::string(domain), std::string(message), {}});
  std::fprintf(stdout, "%s\n", stamped.c_str());
  std::fflush(stdout);
  if (auto& file = log_file()) (void)file->write_line(stamped);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_shell_log(const std::optional<fs::path>& folder) {
  if (folder) log_file() = std::make_unique<RotatingLogFile>(*folder, kLogFileName);
  g_log_set_writer_func(write_record, nullptr, nullptr);
}

}  // namespace lumora::desktop
