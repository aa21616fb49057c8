#pragma once
// A scripted desktop portal (portal_mock.py) for the negotiation tests, on a private session bus
// that serves the whole test binary: the client keeps its bus connection for the life of the
// process, so every test of a binary talks over the same one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/testing/process.hpp"

namespace lumora::media::portal::testing {

using namespace std::chrono_literals;

// The binary's session bus; register it with ::testing::AddGlobalTestEnvironment.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<lumora::testing::DbusSession>();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<lumora::testing::DbusSession> bus_;
};

// One call the portal received.
struct Call {
  std::string method;
  std::string sender;  // ":1.N"
  std::string params;  // GVariant text, sender part and handle tokens replaced
  std::string raw;
};

// The sender part of object paths: the unique name without ":" and with "." as "_".
inline std::string path_part(const std::string& sender) {
  std::string part = sender.substr(1);
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  return part;
}

class Portal {
 public:
  explicit Portal(const std::string& scenario, std::map<std::string, std::string> env = {})
      : process_({"/usr/bin/python3", mock_path(), scenario}, capture(std::move(env))) {
    if (process_.read_line(20s) != std::optional<std::string>("ready"))
      throw std::runtime_error("the scripted portal did not start");
  }

  // Every call received so far, in order.
  const std::vector<Call>& calls() {
    while (auto line = process_.read_line(300ms)) add(*line);
    return calls_;
  }

  // Waits until `method` has been called.
  bool wait_call(const std::string& method) {
    for (const auto& c : calls_) {
      if (c.method == method) return true;
    }
    while (auto line = process_.read_line(10s)) {
      add(*line);
      if (calls_.back().method == method) return true;
    }
    return false;
  }

  ~Portal() { stop(); }

  // Returns once the bus has let go of the portal's name, so the next test cannot reach this one.
  void stop() {
    process_.terminate();
    process_.wait_for(5s);
    lumora::testing::wait_until(
        [] {
          auto r =
              lumora::testing::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                    "--object-path", "/org/freedesktop/DBus", "--method",
                                    "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.portal.Desktop"},
                                   capture(), 5s);
          return r.status == 0 && r.out.find("false") != std::string::npos;
        },
        5s);
  }

 private:
  static std::string mock_path() {
    const char* root = std::getenv("LUMORA_SOURCE_DIR");
    return std::string(root ? root : ".") + "/packages/media-core/tests/portal_mock.py";
  }
  static lumora::testing::ProcessOptions capture(std::map<std::string, std::string> env = {}) {
    lumora::testing::ProcessOptions o;
    o.env = std::move(env);
    o.capture_stdout = true;
    return o;
  }

  void add(const std::string& line) {
    std::smatch m;
    static const std::regex call_re("call (\\S+) (\\S+) ?(.*)");
    if (!std::regex_match(line, m, call_re)) return;
    Call c{m[1], m[2], m[3], line};
    if (c.method != "Close") {
      c.params = std::regex_replace(c.params, std::regex("lumora_[A-Za-z0-9]{10}"), "TOKEN");
      c.params = std::regex_replace(c.params, std::regex(path_part(c.sender)), "SENDER");
    }
    calls_.push_back(std::move(c));
  }

  lumora::testing::Process process_;
  std::vector<Call> calls_;
};

}  // namespace lumora::media::portal::testing
