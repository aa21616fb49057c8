// lumora-session: the cast session runtime without the window, for people and end-to-end tests.
//
//   lumora-session default-config          the default SessionConfig as JSON
//   lumora-session local-ipv4s             the local IPv4 addresses as a JSON array, route first
//   lumora-session forget-capture-choice   forgets the portal's saved screen and window choices
//   lumora-session discover [--timeout-ms N]
//
// Exit status 0 on success, 1 when the command failed (the reason on standard error), 2 for a
// command line it does not understand.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/session/net.hpp"
#include "lumora/session/portal_token.hpp"
#include "lumora/session/records.hpp"

namespace {

using namespace lumora;
using Args = std::vector<std::string_view>;

constexpr const char* kUsage =
    "usage: lumora-session default-config\n"
    "       lumora-session local-ipv4s\n"
    "       lumora-session forget-capture-choice\n"
    "       lumora-session discover [--timeout-ms N]\n";

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int default_config(const Args&) {
  print_line(json::to_json(session::SessionConfig::defaults()));
  return 0;
}

int local_ipv4s(const Args&) {
  std::vector<std::string> texts;
  for (const auto& a : session::net::local_ipv4s()) texts.push_back(a.to_string());
  print_line(json::to_json(texts));
  return 0;
}

int forget_capture_choice(const Args&) {
  session::forget_capture_choice();
  return 0;
}

// Receiver discovery over mDNS joins the session library later; its command is reserved here.
int discover(const Args&) {
  std::fputs("lumora-session: discover: receiver discovery is not part of this build yet\n", stderr);
  return 1;
}

struct Command {
  int (*run)(const Args&);
  std::size_t min_args;
  std::size_t max_args;
};

const std::map<std::string_view, Command>& commands() {
  static const std::map<std::string_view, Command> table = {
      {"default-config", {default_config, 0, 0}},
      {"local-ipv4s", {local_ipv4s, 0, 0}},
      {"forget-capture-choice", {forget_capture_choice, 0, 0}},
      {"discover", {discover, 0, 2}},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  log::init_from_env();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Args args(argv + 2, argv + argc);
  auto it = commands().find(argv[1]);
  if (it == commands().end() || args.size() < it->second.min_args || args.size() > it->second.max_args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return it->second.run(args);
}
