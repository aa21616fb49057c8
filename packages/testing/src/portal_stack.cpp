/*
 * Builds a screen-cast desktop from real daemons in one folder and takes it down again. The
 * constructor runs start(), which writes the configuration, then launches the daemons in the order
 * they need each other: the bus first, since its address goes into env_ for the rest, then the
 * compositor, whose socket name follows, and the portal once its backend's name is on the bus.
 * daemon() does every launch after the bus and appends to daemons_, which stop() empties from the
 * back. Test and chooser script meet in two files under the root: the answer and the log of
 * questions.
 */
#include "lumora/testing/portal_stack.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPortalWlr = "/usr/libexec/xdg-desktop-portal-wlr";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kWlrPortalFile = "/usr/share/xdg-desktop-portal/portals/wlr.portal";

// Closes before testing the stream, because a write error may show only when the buffer is
// flushed. perms replaces the file's whole mode; none leaves it alone.
void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::none) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  if (perms != fs::perms::none) fs::permissions(path, perms);
}

// A file that cannot be opened reads as an empty string. chooser_runs() counts on that before the
// first question, processes_of() for processes that have ended.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The compositor's socket in `runtime`, once it listens: "wayland-N", not its lock file.
std::optional<std::string> wayland_socket(const fs::path& runtime) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket(ec)) return name;
  }
  return std::nullopt;
}

}  // namespace

// Reports the first obstacle only. The last check really enters a namespace with sway's mapping,
// since having unshare installed does not mean the kernel allows it.
std::optional<std::string> PortalStack::unavailable() {
  for (const char* program : {"sway", "foot", "pipewire", "wireplumber", "dbus-daemon", "gdbus", "unshare"})
    if (!have_program(program)) return std::string(program) + " is not installed (scripts/install-deps)";
  for (const char* file : {kPortal, kPortalWlr, kPermissionStore, kWlrPortalFile, LUMORA_SCREENCOPY_SHIM})
    if (!fs::exists(file)) return std::string(file) + " is missing (scripts/install-deps)";
  // sway will not run as root; it runs as uid 1000 of a user namespace.
  if (run({"unshare", "--map-user=1000", "--map-group=1000", "true"}, {.quiet = true}, 10s).status != 0)
    return "no user namespaces on this machine (unshare --map-user=1000 failed)";
  return std::nullopt;
}

PortalStack::PortalStack(fs::path root, Options options)
    : root_(std::move(root)), runtime_(root_ / "run"), logs_(root_ / "logs") {
  // sway has been seen to crash while starting, about once in a hundred starts: when it is sway
  // that died, the stack starts once more.
  for (int attempt = 0;; ++attempt) {
    // Two rounds at most: a failure in round 0 with sway dead goes round again, any other throws.
    // File system errors land here too, as fs::filesystem_error derives from std::runtime_error.
    try {
      start(options);
      return;
    } catch (const std::runtime_error& e) {
      // Sway's state must be read before stop(), which ends and forgets every daemon.
      auto sway = std::find_if(daemons_.begin(), daemons_.end(), [](auto& d) { return d.first == "sway"; });
      const bool sway_died = sway != daemons_.end() && !sway->second.running();
      const std::string logs = this->logs();
      // Called by hand: the destructor does not run for an object whose constructor throws, and a
      // second round needs daemons_ empty.
      stop();
      if (attempt == 0 && sway_died) {
        std::fprintf(stderr, "portal stack: sway died while starting (%s), starting again\n%s", e.what(),
                     logs.c_str());
        continue;
      }
      throw std::runtime_error(std::string(e.what()) + "\n" + logs);
    }
  }
}

PortalStack::~PortalStack() { stop(); }

void PortalStack::start(Options options) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  // A runtime folder left by an earlier stack on this root holds dead sockets.
  fs::remove_all(runtime_, ec);
  for (const char* sub : {"run", "logs", "config/xdg-desktop-portal-wlr", "data", "cache", "state", "home",
                          "services", "portals"})
    fs::create_directories(root_ / sub);
  fs::permissions(runtime_, fs::perms::owner_all);

  const fs::path bus_conf = root_ / "bus.conf";
  write_file(bus_conf,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                 (runtime_ / "bus").string() +
                 "</listen>\n  <auth>EXTERNAL</auth>\n"
                 // An empty service folder: nothing can be activated behind the fixture's back.
                 "  <servicedir>" +
                 (root_ / "services").string() +
                 "</servicedir>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                 "  </policy>\n</busconfig>\n");
  const fs::path chooser = root_ / "chooser.sh";
  // The script reads the answer file on each run, so answer_chooser_with() affects a portal that
  // is already running.
  write_file(chooser,
             "#!/bin/sh\necho asked >> '" + (root_ / "chooser.log").string() + "'\ncat '" +
                 (root_ / "chooser.answer").string() + "'\n",
             fs::perms::owner_all);
  // An answer left by an earlier stack on this root stays in force.
  if (!fs::exists(root_ / "chooser.answer")) answer_chooser_with("HEADLESS-1");
  write_file(root_ / "config/xdg-desktop-portal-wlr/config",
             "[screencast]\nchooser_type=simple\nchooser_cmd=" + chooser.string() + "\n");
  write_file(root_ / "sway.conf", "output HEADLESS-1 resolution " + std::to_string(options.width) + "x" +
                                      std::to_string(options.height) + " position 0 0\nxwayland disable\n");
  // Overwrites because a root used before already holds the copy, on which copy_file would
  // otherwise fail.
  fs::copy_file(kWlrPortalFile, root_ / "portals/wlr.portal", fs::copy_options::overwrite_existing);

  // Assigned afresh, which also drops the bus address and socket name a failed first round may
  // have left. Both are added below once known, and a daemon sees only what env_ holds when it
  // starts.
  env_ = {{"XDG_RUNTIME_DIR", runtime_.string()},
          {"XDG_CONFIG_HOME", (root_ / "config").string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_CACHE_HOME", (root_ / "cache").string()},
          {"XDG_STATE_HOME", (root_ / "state").string()},
          {"HOME", (root_ / "home").string()},
          {"XDG_CURRENT_DESKTOP", "sway"},
          {"GSETTINGS_BACKEND", "memory"}};
  // References to daemons are held while others start.
  daemons_.reserve(16);

  // Not started through daemon(), which sends standard output to the log and would leave no pipe
  // to read the address from.
  ProcessOptions bus_options{.env = env_, .capture_stdout = true};
  // Its address on standard output, its complaints in its log.
  daemons_.emplace_back("dbus-daemon",
                        Process({"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2> \"$log\"", "sh",
                                 (logs_ / "dbus-daemon.log").string(), "dbus-daemon",
                                 "--config-file=" + bus_conf.string(), "--nofork", "--print-address=1"},
                                bus_options));
  auto address = daemons_.back().second.read_line(10s);
  if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
  env_["DBUS_SESSION_BUS_ADDRESS"] = *address;

  // Independent of each other: started together.
  daemon("xdg-permission-store", {kPermissionStore}, {});
  Process& pipewire = daemon("pipewire", {"pipewire"}, {});
  start_compositor();
  // start_compositor() returns only after it has seen a socket, so there is a value to
  // dereference.
  const std::string socket = *wayland_socket(runtime_);
  env_["WAYLAND_DISPLAY"] = socket;

  // Ends on either outcome, then asks again whether pipewire lives: a socket file alone does not
  // prove that its owner does.
  if (!wait_until([&] { return fs::exists(runtime_ / "pipewire-0") || !pipewire.running(); }, 10s) ||
      !pipewire.running())
    throw std::runtime_error("pipewire did not start");
  daemon("wireplumber", {"wireplumber"}, {});
  daemon("xdg-desktop-portal-wlr", {kPortalWlr, "-l", "INFO"}, {{"LD_PRELOAD", LUMORA_SCREENCOPY_SHIM}});
  // xdg-desktop-portal takes its backend's interfaces as it finds them when it starts.
  if (!wait_for_name("org.freedesktop.impl.portal.desktop.wlr", 10s))
    throw std::runtime_error("xdg-desktop-portal-wlr did not take its name");
  if (!wait_for_name("org.freedesktop.impl.portal.PermissionStore", 10s))
    throw std::runtime_error("xdg-permission-store did not take its name");
  daemon("xdg-desktop-portal", {kPortal}, {{"XDG_DESKTOP_PORTAL_DIR", (root_ / "portals").string()}});
  if (!wait_for_name("org.freedesktop.portal.Desktop", 10s))
    throw std::runtime_error("xdg-desktop-portal did not take its name");

  // Frames come only when the picture changes: something must keep drawing.
  daemon("foot", {"foot", "sh", "-c", "i=0; while :; do i=$((i+1)); printf '\\r%s ' $i; sleep 0.02; done"},
         {});
  client_env_ = {{"DBUS_SESSION_BUS_ADDRESS", env_["DBUS_SESSION_BUS_ADDRESS"]},
                 {"WAYLAND_DISPLAY", (runtime_ / socket).string()}};
  // Counted from the top of this call, so when the constructor needs a second round the first is
  // not included.
  start_time_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

void PortalStack::start_compositor() {
  // unshare replaces itself with sway instead of forking, so the pid kept is sway's and running()
  // speaks of sway. The pixman renderer draws in software and needs no graphics card.
  Process& sway =
      daemon("sway",
             {"unshare", "--map-user=1000", "--map-group=1000", "sway", "-c", (root_ / "sway.conf").string()},
             {{"WLR_BACKENDS", "headless"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_RENDERER", "pixman"}});
  if (!wait_until([&] { return wayland_socket(runtime_) || !sway.running(); }, 10s) || !sway.running())
    throw std::runtime_error("sway did not start");
}

// Records the process under name, which also names its log and lets the constructor find sway. The
// returned reference lasts only while daemons_ does not reallocate, hence the reserve in start().
Process& PortalStack::daemon(const std::string& name, std::vector<std::string> argv,
                             std::map<std::string, std::string> env) {
  ProcessOptions options;
  options.env = env_;
  // The daemon's own entries win over env_. Only values are moved from; the keys remain for the
  // LD_PRELOAD test below.
  for (auto& [key, value] : env) options.env[key] = std::move(value);
  options.unset_env = {"DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER", "LD_PRELOAD"};
  if (!options.env.contains("WAYLAND_DISPLAY")) options.unset_env.push_back("WAYLAND_DISPLAY");
  if (env.contains("LD_PRELOAD")) std::erase(options.unset_env, "LD_PRELOAD");
  // The shell only points the output at the log and becomes the daemon: the pid is the daemon's.
  argv.insert(argv.begin(), {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" > \"$log\" 2>&1", "sh",
                             (logs_ / (name + ".log")).string()});
  daemons_.emplace_back(name, Process(std::move(argv), options));
  return daemons_.back().second;
}

bool PortalStack::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) {
  ProcessOptions options{.env = env_, .quiet = true};
  // gdbus takes whole seconds, and 10000 ms becomes 11, so wait_until's limit is the one that ends
  // the wait. A waiter still running then is ended by its destructor.
  Process waiter(
      {"gdbus", "wait", "--session", "--timeout", std::to_string(timeout.count() / 1000 + 1), name}, options);
  // Give up early when a daemon has died: the name would never come.
  bool all_running = true;
  const bool done = wait_until(
      [&] {
        for (auto& [_, process] : daemons_) all_running = all_running && process.running();
        return !waiter.running() || !all_running;
      },
      timeout);
  // The wait also ends when a daemon dies or gdbus gives up, so success needs every daemon alive
  // and exit status 0 as well. The waiter has been reaped by then, so 0 ms is enough.
  return done && all_running && waiter.wait_for(0ms) == 0;
}

// Each daemon is ended before the next is signalled, so clients of the bus and of sway go while
// these still run. With nothing left the loop does nothing, which makes a second call harmless.
void PortalStack::stop() {
  while (!daemons_.empty()) {
    daemons_.back().second.terminate();
    daemons_.pop_back();
  }
}

void PortalStack::answer_chooser_with(const std::string& output) {
  // For an empty output the file is empty too, so the script prints no name.
  write_file(root_ / "chooser.answer", output.empty() ? std::string() : output + "\n");
}

int PortalStack::chooser_runs() const {
  const std::string log = read_file(root_ / "chooser.log");
  return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

std::string PortalStack::logs() const {
  std::string out;
  std::error_code ec;
  // Takes every file in the folder, so a daemon not yet reached by this start can still show its
  // log from an earlier one.
  for (const auto& entry : fs::directory_iterator(logs_, ec)) {
    std::string text = read_file(entry.path());
    // A log of 5000 bytes is shown from byte 3000 on.
    if (text.size() > 2000) text = "…" + text.substr(text.size() - 2000);
    out += "--- " + entry.path().filename().string() + "\n" + text + "\n";
  }
  return out;
}

// Compares whole variables as text, so runtime_dir must be spelt exactly as the daemons were given
// it.
std::vector<int> PortalStack::processes_of(const fs::path& runtime_dir) {
  const std::string marker = "XDG_RUNTIME_DIR=" + runtime_dir.string();
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = read_file(entry.path() / "environ");
    for (std::size_t at = 0; at < environ.size();) {
      // Entries are separated by NUL bytes: in A=1, NUL, B=2 the first runs from 0 to 3 and the
      // next starts at 4. If the last lacks its NUL, find gives npos and the size is used.
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      if (environ.compare(at, end - at, marker) == 0) {
        found.push_back(std::stoi(pid));
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

}  // namespace lumora::testing
