#pragma once
// Test-only helpers: child processes, temporary folders, and the services tests start for
// themselves (an X server, a private session bus, a PulseAudio server). Never linked into the
// product.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumora::testing {

// A temporary folder removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> cwd;
  bool capture_stdout = false;  // otherwise inherited
  bool quiet = false;           // stdout and stderr to /dev/null
};

// A child process in its own process group; killed (SIGTERM, then SIGKILL after 2 s) on
// destruction unless it has already exited.
class Process {
 public:
  Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Exit status (or 128 + signal); nothing on timeout.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void terminate();
  // Reads captured stdout up to `timeout` or end of file.
  std::string read_stdout(std::chrono::milliseconds timeout);
  // Reads one captured line (without "\n"); nothing on timeout or end of file.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Runs a command to completion (bounded); returns exit status and stdout.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run(std::vector<std::string> argv, ProcessOptions options = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `condition` every 20 ms until it is true or `timeout` passes.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    struct timespec ts {
      0, 20'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return condition();
}

bool have_program(const std::string& name);

// Xvfb on a free display number; sets nothing globally, use display().
class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 800, bool window_manager = false);
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::string display_;
  std::optional<Process> server_;
  std::optional<Process> wm_;
};

// A private D-Bus session bus; address() for DBUS_SESSION_BUS_ADDRESS. Nothing on it can be
// activated: a test starts the services it wants, and the desktop's own (the portal, the keyring)
// never start behind its back.
class DbusSession {
 public:
  DbusSession();
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  std::optional<Process> daemon_;
};

// PulseAudio with a null sink "nul" and a null source "mic" in a private XDG_RUNTIME_DIR.
class PulseServer {
 public:
  PulseServer();
  const std::filesystem::path& runtime_dir() const { return dir_.path(); }
  std::string server_address() const { return "unix:" + (dir_.path() / "pulse" / "native").string(); }

 private:
  TempDir dir_;
  std::optional<Process> daemon_;
};

// PipeWire with WirePlumber and pipewire-pulse on a private XDG_RUNTIME_DIR and a private session
// bus. env() holds the variables a client needs (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, HOME,
// PULSE_SERVER); the server has no sound card, so it starts without devices.
class PipeWireServer {
 public:
  PipeWireServer();
  const std::filesystem::path& runtime_dir() const { return dir_.path(); }
  std::string pulse_server() const { return "unix:" + (dir_.path() / "pulse" / "native").string(); }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  TempDir dir_;
  DbusSession bus_;
  std::map<std::string, std::string> env_;
  std::optional<Process> pipewire_;
  std::optional<Process> wireplumber_;
  std::optional<Process> pulse_;
};

}  // namespace lumora::testing
