#pragma once
// The shell's log plug-in: records that GLib, GTK and WebKit write through GLib's logging go to
// standard output and to a log file in the application's log folder; records below Info are
// dropped. The product's own subsystems log through lumora::log instead.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "lumora/core/error.hpp"
#include "lumora/core/fd.hpp"

namespace lumora::desktop {

inline constexpr std::size_t kLogFileLimit = 40'000;
inline constexpr std::string_view kLogFileName = "lumora-desktop.log";

// "<XDG_DATA_HOME or ~/.local/share>/net.lumora.tandem/logs"; nothing without a home.
std::optional<std::filesystem::path> log_dir();

// Appends lines to `<folder>/<name>`; a line that would take the file past `limit` bytes first
// moves it to `<name>.1` (replacing the older one) and starts a new file. The folder is created on
// first use. Thread-safe.
class RotatingLogFile {
 public:
  RotatingLogFile(std::filesystem::path folder, std::string_view name, std::size_t limit = kLogFileLimit);
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  Result<> write_line(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  Result<> open_locked();

  std::mutex mutex_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::size_t limit_;
  OwnedFd fd_;
  std::size_t size_ = 0;
};

// Routes GLib's structured and plain log records through the plug-in, writing the file under
// `folder` (standard output only when it is empty). Once per process.
void install_shell_log(const std::optional<std::filesystem::path>& folder);

}  // namespace lumora::desktop
