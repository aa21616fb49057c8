#pragma once
// Test-only: a real desktop screen-cast portal, headless, in a scratch folder of the test's own.
// sway's headless backend (as uid 1000 in a user namespace: sway refuses to run as root) with a
// terminal that keeps drawing so that frames come, PipeWire and WirePlumber, the permission store,
// xdg-desktop-portal-wlr and xdg-desktop-portal, all on a private session bus whose service folder
// is empty, so nothing is started behind the fixture's back. Every daemon is started, and stopped,
// by its pid.
//
// The portal's output chooser is a script that logs each time it runs and picks HEADLESS-1 (or
// what the test says): that is how a test tells whether a restore token spared the user the
// question.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumora/testing/process.hpp"

namespace lumora::testing {

class PortalStack {
 public:
  struct Options {
    int width = 640;  // of the headless output, and so of the cast picture
    int height = 360;
  };

  // Why the stack cannot run on this machine (a program missing, no user namespaces), or nothing.
  static std::optional<std::string> unavailable();

  // Brings the stack up under `root`, which must exist. The runtime folder is made afresh; the
  // data folder, where the permission store keeps the portal's restore tokens, and the chooser's
  // log are kept, so a stack started again on the same root is the same desktop after a restart.
  // Throws std::runtime_error, with the daemons' logs, when a part does not come up.
  explicit PortalStack(std::filesystem::path root, Options options);
  explicit PortalStack(std::filesystem::path root) : PortalStack(std::move(root), Options{}) {}
  ~PortalStack();
  PortalStack(const PortalStack&) = delete;
  PortalStack& operator=(const PortalStack&) = delete;

  // Stops every daemon by its pid, the portal first, the bus last. Idempotent.
  void stop();

  // What a client of the portal needs: DBUS_SESSION_BUS_ADDRESS and WAYLAND_DISPLAY (an absolute
  // socket path, so the client keeps its own XDG_RUNTIME_DIR).
  const std::map<std::string, std::string>& client_env() const { return client_env_; }
  // What the user picks when the portal asks from now on: an output name ("HEADLESS-1", the
  // default), or nothing, as when the user closes the chooser.
  void answer_chooser_with(const std::string& output);
  // Times the portal has asked its chooser, over every stack started on this root.
  int chooser_runs() const;
  // From the constructor's start to the portal's name on the bus.
  std::chrono::milliseconds start_time() const { return start_time_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  // The tail of each daemon's log, for a failure message.
  std::string logs() const;

  // Processes still running with `runtime_dir` in their environment: what a stopped stack left.
  static std::vector<int> processes_of(const std::filesystem::path& runtime_dir);

 private:
  void start(Options options);
  void start_compositor();
  Process& daemon(const std::string& name, std::vector<std::string> argv,
                  std::map<std::string, std::string> env);
  bool wait_for_name(const std::string& name, std::chrono::milliseconds timeout);

  std::filesystem::path root_;
  std::filesystem::path runtime_;
  std::filesystem::path logs_;
  std::map<std::string, std::string> env_;  // every daemon's
  std::map<std::string, std::string> client_env_;
  std::chrono::milliseconds start_time_{0};
  // In start order; stopped in reverse.
  std::vector<std::pair<std::string, Process>> daemons_;
};

}  // namespace lumora::testing
