#pragma once
// A private session bus for Secret Service tests, set as this process's session bus before anything
// connects. Nothing on it is activated but what the test asks for (least of all a keyring in the
// user's home); the test starts the service it wants itself, or lets the bus start gnome-keyring.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumora/testing/process.hpp"

namespace lumora::lg_ssap::test {

class SecretBus {
 public:
  enum class Service {
    none,        // no Secret Service at all
    keyring,     // gnome-keyring-daemon, unlocked, keyrings in a temporary home
    silent,      // a service that takes every call and never answers
    refusing,    // a service that answers CreateItem and CreateCollection with an error
    dismissing,  // a service whose CreateItem prompt the user dismisses after kDismissAfter
    // gnome-keyring started by the bus on the first call, with no keyring yet and no display for
    // its prompt, as on a freshly installed or headless desktop
    activatable_keyring,
  };
  static constexpr const char* kDismissAfter = "3";

  explicit SecretBus(Service service);
  ~SecretBus();

  // HOME, XDG_* and DBUS_SESSION_BUS_ADDRESS for programs that use the same bus and keyring.
  const std::map<std::string, std::string>& env() const { return env_; }

  // Runs secret-tool on this bus; its output (standard error included), or nothing when it fails.
  std::optional<std::string> secret_tool(std::vector<std::string> args, const std::string& input = "") const;

  // Locks gnome-keyring's login keyring (Service::keyring).
  bool lock_keyring() const;

 private:
  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::optional<testing::Process> bus_;
  std::optional<testing::Process> service_;
};

// The kind's name, for parameterised tests.
const char* name_of(SecretBus::Service service);

// The one bus of a test process (CTest runs each case in one of its own), started on first use,
// before anything touches D-Bus. A process has one kind of service only.
SecretBus& secret_bus(SecretBus::Service service);
template <SecretBus::Service S>
SecretBus& secret_bus() {
  return secret_bus(S);
}

}  // namespace lumora::lg_ssap::test
