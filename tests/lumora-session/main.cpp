// lumora-session: the cast session runtime without the window, for people and end-to-end tests.
//
//   lumora-session default-config          the default SessionConfig as JSON
//   lumora-session local-ipv4s             the local IPv4 addresses as a JSON array, route first
//   lumora-session forget-capture-choice   forgets the portal's saved screen and window choices
//   lumora-session discover [--timeout-ms N]
//
// Exit status 0 on success, 1 when the command failed (the reason on standard error), 2 for a
// command line it does not understand.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/session/net.hpp"
#include "lumora/session/portal_token.hpp"
#include "lumora/session/receivers.hpp"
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

// Searches for receivers over mDNS (3000 ms unless --timeout-ms says otherwise) and prints them
// as the interface gets them: a JSON array sorted by name.
int discover(const Args& args) {
  std::uint64_t timeout_ms = 3000;
  if (!args.empty()) {
    const std::string_view value = args.size() == 2 ? args[1] : std::string_view();
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), timeout_ms);
    if (args[0] != "--timeout-ms" || value.empty() || ec != std::errc() ||
        end != value.data() + value.size()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  const auto window = session::receivers::discovery_window(timeout_ms);
  auto found =
      boost::asio::co_spawn(runtime::pool(), session::receivers::discover(window), boost::asio::use_future)
          .get();
  if (!found) {
    std::fprintf(stderr, "lumora-session: discover: %s\n", found.error().to_string().c_str());
    return 1;
  }
  print_line(json::to_json(*found));
  return 0;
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
