// lumora-cli: the cast session runtime without the window, for people and end-to-end tests.
//
//   lumora-cli run --config FILE       starts a session from a SessionConfig JSON file, prints
//                                      the Status it returns and then every SessionEvent, one
//                                      JSON object a line, and takes commands on standard input:
//                                        stop | keyframe | control <json> | connect-tv <json> |
//                                        disconnect-tv | tv-control <json> | invite <json> <code>
//                                      End of input means stop; the program ends after "stopped".
//                                      The outcome of an invitation goes to standard error.
//   lumora-cli default-config          the default SessionConfig as JSON
//   lumora-cli local-ipv4s             the local IPv4 addresses as a JSON array, route first
//   lumora-cli forget-capture-choice   forgets the portal's saved screen and window choices
//   lumora-cli discover [--timeout-ms N]
//
// Exit status 0 on success, 1 when the command failed (the reason on standard error), 2 for a
// command line it does not understand.
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumora/core/block_on.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/lg_ssap/tv_backend.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/session/net.hpp"
#include "lumora/session/portal_token.hpp"
#include "lumora/session/receivers.hpp"
#include "lumora/session/records.hpp"
#include "lumora/session/session.hpp"

namespace {

using namespace lumora;
using Args = std::vector<std::string_view>;

constexpr const char* kUsage =
    "usage: lumora-cli run --config FILE\n"
    "       lumora-cli default-config\n"
    "       lumora-cli local-ipv4s\n"
    "       lumora-cli forget-capture-choice\n"
    "       lumora-cli discover [--timeout-ms N]\n";

// One whole line: the log lines share standard output and come from other threads.
void print_line(const std::string& line) {
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

void complain(const std::string& text) { std::fprintf(stderr, "lumora-cli: %s\n", text.c_str()); }

using runtime::block_on;

template <class T>
std::optional<T> decode_json(std::string_view text, std::string_view what) {
  auto value = json::parse(text);
  if (!value) {
    complain(fmt::format("{}: {}", what, value.error().to_string()));
    return std::nullopt;
  }
  auto decoded = json::decode<T>(*value, json::kInterface);
  if (!decoded) {
    complain(fmt::format("{}: {}", what, decoded.error().to_string()));
    return std::nullopt;
  }
  return std::move(*decoded);
}

// One command line of standard input; false for "stop".
bool command(session::Session& s, std::string_view line) {
  auto space = line.find(' ');
  std::string_view name = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  if (name == "stop") return false;
  if (name == "keyframe") {
    s.request_keyframe();
  } else if (name == "disconnect-tv") {
    s.disconnect_tv();
  } else if (name == "control") {
    if (auto c = decode_json<protocol::ControlPayload>(rest, "control")) s.control(std::move(*c));
  } else if (name == "tv-control") {
    if (auto c = decode_json<protocol::ControlPayload>(rest, "tv-control")) s.tv_control(std::move(*c));
  } else if (name == "connect-tv") {
    if (auto d = decode_json<tv::TvDevice>(rest, "connect-tv")) s.connect_tv(std::move(*d));
  } else if (name == "invite") {
    // "invite {receiver json} CODE": the code follows the object's closing brace and one blank.
    auto close = rest.rfind('}');
    std::string_view code = close == std::string_view::npos ? std::string_view{} : rest.substr(close + 1);
    if (code.starts_with(' ')) code.remove_prefix(1);
    auto receiver = decode_json<session::receivers::Receiver>(rest.substr(0, close + 1), "invite");
    if (!receiver) return true;
    boost::asio::co_spawn(
        runtime::executor(),
        [inviter = s.inviter(), receiver = std::move(*receiver),
         code = std::string(code)]() mutable -> boost::asio::awaitable<void> {
          auto reply = co_await inviter.invite(std::move(receiver), std::move(code));
          auto settled = reply ? session::settle_reply(*reply) : Result<void>(unexpected(reply.error()));
          complain(settled ? "invite: accepted" : "invite: " + settled.error().to_string());
        },
        boost::asio::detached);
  } else if (!name.empty()) {
    complain(fmt::format("unknown command: {}", name));
  }
  return true;
}

int run_session(const Args& args) {
  if (args.size() != 2 || args[0] != "--config") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream file{std::string(args[1])};
  if (!file) {
    complain(fmt::format("cannot read {}", args[1]));
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  auto config = json::decode_text<session::SessionConfig>(text.str(), json::kText);
  if (!config) {
    complain(fmt::format("{}: {}", args[1], config.error().to_string()));
    return 1;
  }
  auto started = block_on(
      session::Session::start(std::move(*config), session::SessionOptions{.make_tv = lg_ssap::lg_tv}));
  if (!started) {
    complain(started.error().to_string());
    return 1;
  }
  session::Session s = std::move(started->object);
  print_line(json::to_json(s.status()));

  // Events are printed as they come; "stopped" is the last.
  std::atomic<bool> ended{false};
  std::promise<void> printed;
  std::thread printer([&, events = std::move(started->events)]() mutable {
    while (!events.drained()) {
      auto e = events.recv_for(std::chrono::milliseconds(200));
      if (!e) continue;
      print_line(json::to_json(*e));
      if (std::holds_alternative<session::event::Stopped>(*e)) break;
    }
    ended = true;
    printed.set_value();
  });

  std::string pending;
  bool open = true;
  while (open && !ended) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;  // end of input means stop
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto eol = pending.find('\n'); open && eol != std::string::npos; eol = pending.find('\n')) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      open = command(s, line);
    }
  }
  block_on(session::Session::stop(std::move(s)));
  // A run task that outlived the stop's wait may still be finishing; do not wait for it forever.
  if (printed.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    complain("the session did not end");
    std::_Exit(1);
  }
  printer.join();
  return 0;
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
    std::fprintf(stderr, "lumora-cli: discover: %s\n", found.error().to_string().c_str());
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
      {"run", {run_session, 0, 2}},         {"default-config", {default_config, 0, 0}},
      {"local-ipv4s", {local_ipv4s, 0, 0}}, {"forget-capture-choice", {forget_capture_choice, 0, 0}},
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
