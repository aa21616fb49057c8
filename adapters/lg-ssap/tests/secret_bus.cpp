/*
 * Starts a dbus-daemon configured from a temporary directory, points this process's environment at
 * it and, depending on the kind asked for, starts gnome-keyring or a fake Python service there.
 * The constructor's order matters: the directories and configuration come first, then the bus,
 * then the address it prints, then the environment, and last the service, which needs that
 * address. The same env_ is handed to the helper programs run later, so they reach the same bus
 * and keyring.
 */
#include "secret_bus.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lumora::lg_ssap::test {

namespace fs = std::filesystem;
namespace lt = lumora::testing;
using namespace std::chrono_literals;

namespace {

// Within single quotes the shell takes everything literally except the quote itself, so each quote
// closes the string, adds an escaped one and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The service files of a desktop with gnome-keyring installed: the daemon and its prompters.
void write_keyring_services(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "org.freedesktop.secrets.service")
      << "[D-BUS Service]\nName=org.freedesktop.secrets\n"
         "Exec=/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets\n";
  for (std::string prompter : {"SystemPrompter", "PrivatePrompter"})
    std::ofstream(dir / ("org.gnome.keyring." + prompter + ".service"))
        << "[D-BUS Service]\nName=org.gnome.keyring." << prompter << "\nExec=/usr/libexec/gcr-prompter\n";
}

}  // namespace

const char* name_of(SecretBus::Service service) {
  // In the order of the enumeration.
  static constexpr const char* kNames[] = {"none",     "keyring",    "silent",
                                           "refusing", "dismissing", "activatable_keyring"};
  // The enumerators have no explicit values, so none is index 0 and activatable_keyring index 5.
  return kNames[static_cast<int>(service)];
}

SecretBus::SecretBus(Service service) {
  const fs::path home = dir_.path() / "home", run = dir_.path() / "run", services = dir_.path() / "services";
  fs::create_directories(home);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  env_ = {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_RUNTIME_DIR", run.string()}};
  const bool activatable = service == Service::activatable_keyring;
  if (activatable) write_keyring_services(services);
  const fs::path config = dir_.path() / "bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it. A service directory is listed for activatable_keyring only; otherwise the
  // bus has nothing it could start.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << dir_.path().string() << "</listen><auth>EXTERNAL</auth>"
      << (activatable ? "<servicedir>" + services.string() + "</servicedir>" : std::string())
      << "<policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  // What the bus starts lives in the temporary home, without a display to show a prompt on.
  lt::ProcessOptions bus_opts{
      .env = env_, .unset_env = {"DISPLAY", "WAYLAND_DISPLAY"}, .capture_stdout = true};
  // With --nofork the daemon stays the child that bus_ holds, and --print-address=1 sends the
  // address to the captured standard output.
  bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                        "--print-address=1"},
               bus_opts);
  // The configuration names only a directory for the socket, so the full address is known from
  // this line alone.
  const auto address = bus_->read_line(30s);
  if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
  // Has to precede the loop below and the copy into opts.env, or neither this process nor the
  // service would find the bus.
  env_["DBUS_SESSION_BUS_ADDRESS"] = *address;

  // This process: the private bus only, and no display to auto-launch a bus from.
  for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  lt::ProcessOptions opts;
  opts.env = env_;
  const fs::path fake = fs::path(LUMORA_LG_SSAP_TESTS_DIR) / "fake_secrets.py";
  std::vector<std::string> fake_argv{"/usr/bin/python3", fake.string()};
  switch (service) {
    case Service::none:
    case Service::activatable_keyring:
      return;
    case Service::keyring:
      opts.quiet = true;
      // The daemon reads the unlocking password from standard input, hence the pipe; exec puts it
      // in the place of the pipeline's shell.
      service_.emplace(
          std::vector<std::string>{"sh", "-c",
                                   "printf test | exec gnome-keyring-daemon --foreground --unlock "
                                   "--components=secrets"},
          opts);
      // Waits until the name has an owner on the bus. The inner limit of 30 s is below the outer
      // 40 s, so gdbus normally gives up by itself first.
      if (lt::run({"gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"}, opts, 40s)
              .status != 0)
        throw std::runtime_error("gnome-keyring-daemon did not start");
      return;
    // The fake script without a further argument is the silent kind.
    case Service::silent:
      break;
    case Service::refusing:
      fake_argv.push_back("refuse");
      break;
    case Service::dismissing:
      fake_argv.insert(fake_argv.end(), {"dismiss", kDismissAfter});
      break;
  }
  // Needed for the ready line read below; a missing or different line throws.
  opts.capture_stdout = true;
  service_.emplace(fake_argv, opts);
  if (service_->read_line(30s) != "ready") throw std::runtime_error("the fake Secret Service did not start");
}

// The service stops while its bus still runs; dir_, which holds the socket and keyrings, is
// destroyed after this body.
SecretBus::~SecretBus() {
  service_.reset();
  bus_.reset();
}

std::optional<std::string> SecretBus::secret_tool(std::vector<std::string> args,
                                                  const std::string& input) const {
  // printf %s passes the input on unchanged, with no newline added that would become part of a
  // stored secret.
  std::string command = "printf %s " + shell_quote(input) + " | secret-tool";
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " 2>&1";  // search prints the attributes on standard error
  lt::ProcessOptions opts;
  opts.env = env_;
  opts.capture_stdout = true;
  // A pipeline's status is that of its last command, so this is secret-tool's own result.
  auto r = lt::run({"sh", "-c", command}, opts, 15s);
  if (r.status != 0 && !r.out.empty()) std::fprintf(stderr, "secret-tool: %s\n", r.out.c_str());
  if (r.status != 0) return std::nullopt;
  return r.out;
}

bool SecretBus::lock_keyring() const {
  lt::ProcessOptions opts{.env = env_, .quiet = true};
  return lt::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                  "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                  "['/org/freedesktop/secrets/collection/login']"},
                 opts, 15s)
             .status == 0;
}

SecretBus& secret_bus(SecretBus::Service service) {
  // Both statics take their value from the first call; later calls only compare. After
  // secret_bus(Service::keyring), asking for Service::silent throws instead of returning the wrong
  // bus.
  static const SecretBus::Service first = service;
  static SecretBus bus(service);
  if (service != first) throw std::logic_error("one process, one kind of Secret Service");
  return bus;
}

}  // namespace lumora::lg_ssap::test
