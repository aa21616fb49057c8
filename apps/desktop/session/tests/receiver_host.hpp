#pragma once
// Test-only: the receiver's own host, a second network namespace joined to the caller's by a veth
// pair, lt0 10.77.0.1/24 on the caller's side (the desktop) and lt1 10.77.0.2/24 on the other (the
// receiver). Two namespaces, so that traffic between the two really crosses the veth (two
// addresses of one namespace talk over lo) and a limit set on lt0 shapes what the desktop sends.
// The caller runs in a private namespace of its own (`unshare -rn`), so nothing leaves the test.
//
// The namespace lives as long as a child process that holds it; the child dies with the thread
// that made it, so a crashed test leaves nothing behind.

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/core/fd.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::session::test {

class ReceiverHost {
 public:
  static constexpr const char* kDesktop = "10.77.0.1";
  static constexpr const char* kReceiver = "10.77.0.2";

  ReceiverHost() {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    OwnedFd ready_read(ready[0]), ready_write(ready[1]);
    holder_ = ::fork();
    if (holder_ < 0) throw std::runtime_error("fork");
    if (holder_ == 0) {
      // Only async-signal-safe calls: the parent may run threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!::write(ready_write.get(), &ok, 1);
      for (;;) ::pause();
    }
    ready_write.reset();
    char ok = '0';
    const bool read = ::read(ready_read.get(), &ok, 1) == 1;
    ready_read.reset();
    if (!read || ok != '1') throw std::runtime_error("no network namespace for the receiver");
    const std::string pid = std::to_string(holder_);
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "lt0", "type", "veth", "peer", "name", "lt1", "netns", pid},
             {"ip", "addr", "add", std::string(kDesktop) + "/24", "dev", "lt0"},
             {"ip", "link", "set", "lt0", "up"},
             inside({"ip", "link", "set", "lo", "up"}),
             inside({"ip", "addr", "add", std::string(kReceiver) + "/24", "dev", "lt1"}),
             inside({"ip", "link", "set", "lt1", "up"}),
         }) {
      if (testing::run(step, {.quiet = true}).status != 0)
        throw std::runtime_error("network set-up: " + step[0]);
    }
    // The kernel reports the carrier of a new link a moment later, and ICE agents leave out
    // interfaces that are not running yet: wait until both ends are up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto running = [](const std::vector<std::string>& show) {
      return testing::run(show).out.find("state UP") != std::string::npos;
    };
    while (!running({"ip", "-o", "link", "show", "dev", "lt0"}) ||
           !running(inside({"ip", "-o", "link", "show", "dev", "lt1"}))) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("network set-up: link down");
      ::usleep(20'000);
    }
  }
  ~ReceiverHost() {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  ReceiverHost(const ReceiverHost&) = delete;
  ReceiverHost& operator=(const ReceiverHost&) = delete;

  // The command line that runs `argv` on the receiver's host.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(holder_), "-n", "--"});
    return argv;
  }

  // Limits what the desktop sends to the receiver to `kbit_per_s`: a token bucket on lt0 with a
  // queue of `latency_ms`. A later call changes the rate in place, without dropping what is queued.
  bool shape(std::uint32_t kbit_per_s, std::uint32_t latency_ms = 100) {
    const bool ok = testing::run({"tc", "qdisc", shaped_ ? "change" : "add", "dev", "lt0", "root", "tbf",
                                  "rate", std::to_string(kbit_per_s) + "kbit", "burst", "32kbit", "latency",
                                  std::to_string(latency_ms) + "ms"},
                                 {.quiet = true})
                        .status == 0;
    shaped_ = shaped_ || ok;
    return ok;
  }

  // What the limit on lt0 has passed on and dropped so far.
  struct LinkCounters {
    std::uint64_t sent_bytes = 0;
    std::uint64_t dropped_packets = 0;
  };
  LinkCounters counters() const {
    const std::string out = testing::run({"tc", "-s", "qdisc", "show", "dev", "lt0"}).out;
    auto after = [&](std::string_view key) -> std::uint64_t {
      const auto at = out.find(key);
      return at == std::string::npos ? 0 : std::stoull(out.substr(at + key.size()));
    };
    return {after("Sent "), after("dropped ")};
  }

 private:
  pid_t holder_ = -1;
  bool shaped_ = false;
};

}  // namespace lumora::session::test
