#pragma once
// A private session bus for Secret Service tests, set as this process's session bus before anything
// connects. Its configuration has no service folders, so nothing is ever activated on it (least of
// all a keyring in the user's home); the test starts the service it wants itself.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumora/testing/process.hpp"

namespace lumora::lg_ssap::test {

class SecretBus {
 public:
  enum class Service {
    none,     // no Secret Service at all
    keyring,  // gnome-keyring-daemon, unlocked, keyrings in a temporary home
    silent,   // a service that takes every call and never answers
  };

  explicit SecretBus(Service service);
  ~SecretBus();

  // HOME, XDG_* and DBUS_SESSION_BUS_ADDRESS for programs that use the same bus and keyring.
  const std::map<std::string, std::string>& env() const { return env_; }

  // Runs secret-tool on this bus; its output (standard error included), or nothing when it fails.
  std::optional<std::string> secret_tool(std::vector<std::string> args, const std::string& input = "") const;

 private:
  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::optional<testing::Process> bus_;
  std::optional<testing::Process> service_;
};

// The one bus of a test process (CTest runs each case in one of its own), started on first use,
// before anything touches D-Bus.
template <SecretBus::Service S>
SecretBus& secret_bus() {
  static SecretBus bus(S);
  return bus;
}

}  // namespace lumora::lg_ssap::test
