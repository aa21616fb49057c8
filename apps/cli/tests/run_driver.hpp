#pragma once
// lumora-cli's run command as the tests use it: a session from a configuration file, its standard
// input a pipe the test writes command lines to, its standard output read line by line.

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/protocol/json.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::session::test {

class RunDriver {
 public:
  // A configuration without "tv_keystore" gets a file in a temporary folder, so that the session
  // never reaches the user's credential store.
  explicit RunDriver(const std::string& config_json) {
    auto config = json::parse(config_json);
    json::Object* object = config ? config->as_object() : nullptr;
    if (!object) throw std::runtime_error("not a configuration: " + config_json);
    if (!object->find("tv_keystore")) object->set("tv_keystore", (dir_.path() / "lg-tv.json").string());
    std::ofstream(dir_.path() / "config.json") << json::to_string(*config);
    auto fifo = dir_.path() / "in";
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    process_.emplace(
        std::vector<std::string>{"/bin/sh", "-c",
                                 fmt::format("exec {} run --config {} < {}", LUMORA_CLI,
                                             (dir_.path() / "config.json").string(), fifo.string())},
        testing::ProcessOptions{.env = {{"LUMORA_LOG", "off"}}, .capture_stdout = true});
    input_.open(fifo);
  }
  std::string line() { return process_->read_line(std::chrono::seconds(10)).value_or("<none>"); }
  void say(const std::string& text) { input_ << text << "\n" << std::flush; }
  void close_input() { input_.close(); }
  std::optional<int> exit_status() { return process_->wait_for(std::chrono::seconds(15)); }

 private:
  testing::TempDir dir_;
  std::optional<testing::Process> process_;
  std::ofstream input_;
};

}  // namespace lumora::session::test
