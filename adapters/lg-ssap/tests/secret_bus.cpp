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

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

SecretBus::SecretBus(Service service) {
  const fs::path home = dir_.path() / "home", run = dir_.path() / "run";
  fs::create_directories(home);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const fs::path config = dir_.path() / "bus.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir="
      << dir_.path().string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  lt::ProcessOptions bus_opts;
  bus_opts.capture_stdout = true;
  bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                        "--print-address=1"},
               bus_opts);
  const auto address = bus_->read_line(30s);
  if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");

  env_ = {{"DBUS_SESSION_BUS_ADDRESS", *address},
          {"HOME", home.string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_RUNTIME_DIR", run.string()}};
  // This process: the private bus only, and no X display to auto-launch a bus from.
  for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
  ::unsetenv("DISPLAY");

  lt::ProcessOptions opts;
  opts.env = env_;
  switch (service) {
    case Service::none:
      return;
    case Service::keyring:
      opts.quiet = true;
      service_.emplace(
          std::vector<std::string>{"sh", "-c",
                                   "printf test | exec gnome-keyring-daemon --foreground --unlock "
                                   "--components=secrets"},
          opts);
      break;
    case Service::silent: {
      opts.capture_stdout = true;
      const fs::path script = fs::path(LUMORA_LG_SSAP_TESTS_DIR) / "silent_secrets.py";
      service_.emplace(std::vector<std::string>{"/usr/bin/python3", script.string()}, opts);
      if (service_->read_line(30s) != "ready")
        throw std::runtime_error("silent Secret Service did not start");
      return;
    }
  }
  if (lt::run({"gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"}, opts, 40s)
          .status != 0)
    throw std::runtime_error("gnome-keyring-daemon did not start");
}

SecretBus::~SecretBus() {
  service_.reset();
  bus_.reset();
}

std::optional<std::string> SecretBus::secret_tool(std::vector<std::string> args,
                                                  const std::string& input) const {
  std::string command = "printf %s " + shell_quote(input) + " | secret-tool";
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " 2>&1";  // search prints the attributes on standard error
  lt::ProcessOptions opts;
  opts.env = env_;
  opts.capture_stdout = true;
  auto r = lt::run({"sh", "-c", command}, opts, 15s);
  if (r.status != 0 && !r.out.empty()) std::fprintf(stderr, "secret-tool: %s\n", r.out.c_str());
  if (r.status != 0) return std::nullopt;
  return r.out;
}

}  // namespace lumora::lg_ssap::test
