/*
 * Runs child processes for tests and builds the test services on them. The Process constructor
 * forks and execs; after that running(), wait_for() and terminate() share status_, which is filled
 * when the child is reaped and from then on keeps its old pid from being used. The two read
 * functions share one buffer over the captured pipe. Each service class starts its server and
 * blocks in its constructor until a printed line, a socket file or a probe shows that it is up,
 * and throws if that takes too long.
 */
#include "lumora/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumora::testing {
namespace {

// Exit code 3 stays 3; death by SIGKILL (9) becomes 137, as in a shell.
std::optional<int> decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return std::nullopt;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lumora-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Errors are ignored, as a destructor must not throw. The service classes declare their folder
// before their daemons, so the daemons are ended before it is removed.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A program that cannot be executed does not throw here: the child exits with 127, which the
// caller sees as its status. The kernel ties the child's death signal to the thread that forked,
// so create a Process on a thread that lives as long as the child should.
Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other children; a stray copy of the write end would hold
  // off end of file.
  if (options.capture_stdout && pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Build the environment before forking.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes first, so a name in both lists ends up set.
  for (const auto& u : options.unset_env) env.erase(u);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into env_strings, which must be complete by now: a later push_back could
  // move the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Done on both sides of the fork, so the group exists whichever runs first and terminate() can
    // signal it at once.
    setpgid(0, 0);
    // A test that crashes runs no destructors; its servers must not outlive it (nor start when it
    // ended before the death signal was set).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    if (options.quiet) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // Comes after the quiet block, so with both options stdout still reaches the pipe and only
    // stderr is dropped. run() with quiet relies on this.
    if (options.capture_stdout) dup2(pipefd[1], 1);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
  if (options.capture_stdout) {
    // While the parent held the write end, reads would never reach end of file.
    close(pipefd[1]);
    stdout_fd_ = pipefd[0];
  }
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), stdout_fd_(o.stdout_fd_), buffer_(std::move(o.buffer_)), status_(o.status_) {
  o.pid_ = -1;
  o.stdout_fd_ = -1;
}

Process::~Process() {
  if (pid_ > 0 && running()) terminate();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// waitpid gives 0 while the child lives and its pid just once, on reaping it, so the status must
// be kept then. An error counts as not running, with status_ left empty.
bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (!wait_until([&] { return !running(); }, timeout)) return std::nullopt;
  return status_;
}

void Process::terminate() {
  if (pid_ <= 0 || status_) return;
  // The negative pid addresses the whole process group, so programs started by a shell wrapper get
  // the signal too.
  kill(-pid_, SIGTERM);
  if (!wait_for(std::chrono::seconds(2))) {
    kill(-pid_, SIGKILL);
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_) status_ = decode_status(st);
  }
}

// Bytes past the newline stay in buffer_: from ab, newline, cd this returns ab and the next call
// goes on with cd. A partial line also stays there on timeout.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
      // At end of file, a last line without its newline still counts as a line.
      if (buffer_.empty()) return std::nullopt;
      std::string line;
      line.swap(buffer_);
      return line;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// Returns whatever has come, including bytes read_line() left over; the caller cannot tell a
// timeout from end of file.
std::string Process::read_stdout(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (stdout_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
      break;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

RunResult run(std::vector<std::string> argv, ProcessOptions options, std::chrono::milliseconds timeout) {
  options.capture_stdout = true;
  Process p(std::move(argv), options);
  RunResult r;
  // Reads before waiting, because a child with more output than the pipe holds would block and
  // never exit. Afterwards it has 500 ms to exit; one ended by terminate()'s SIGTERM reports 143
  // (128 + 15).
  r.out = p.read_stdout(timeout);
  auto st = p.wait_for(std::chrono::milliseconds(500));
  if (!st) {
    p.terminate();
    st = p.wait_for(std::chrono::milliseconds(100));
  }
  r.status = st.value_or(-1);
  return r;
}

bool have_program(const std::string& name) {
  // The name becomes part of the shell text, so pass a plain command word.
  return run({"sh", "-c", "command -v " + name + " >/dev/null"}, {}, std::chrono::seconds(5)).status == 0;
}

Xvfb::Xvfb(int width, int height, bool window_manager) {
  // -displayfd makes Xvfb pick a free display and write its number once it accepts clients.
  std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  ProcessOptions opts;
  opts.capture_stdout = true;
  // Redirections apply from left to right: descriptor 3 takes the pipe first, then stdout and
  // stderr go to /dev/null, so only the display number arrives.
  server_.emplace(std::vector<std::string>{"sh", "-c",
                                           "exec Xvfb -displayfd 3 -screen 0 " + geometry +
                                               " -nolisten tcp -noreset 3>&1 1>/dev/null 2>&1"},
                  opts);
  auto number = server_->read_line(std::chrono::seconds(15));
  if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + *number;
  if (window_manager) {
    ProcessOptions wm;
    wm.env["DISPLAY"] = display_;
    wm.quiet = true;
    wm_.emplace(std::vector<std::string>{"openbox"}, wm);
    // openbox manages new windows once it has published its (still empty) client list.
    wait_until(
        [&] {
          ProcessOptions o;
          o.env["DISPLAY"] = display_;
          return run({"sh", "-c", "xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '#'"}, o,
                     std::chrono::seconds(2))
                     .status == 0;
        },
        std::chrono::seconds(10));
  }
}

DbusSession::DbusSession() {
  const auto config = dir_.path() / "bus.conf";
  std::filesystem::create_directory(dir_.path() / "services");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it. With tmpdir the daemon picks the socket name itself, so its address is known
  // only once printed.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir="
      << dir_.path().string() << "</listen><auth>EXTERNAL</auth><servicedir>"
      << (dir_.path() / "services").string()
      << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
         "</busconfig>\n";
  ProcessOptions opts;
  opts.capture_stdout = true;
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                           "--print-address=1"},
                  opts);
  auto addr = daemon_->read_line(std::chrono::seconds(10));
  if (!addr || addr->empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = *addr;
}

PulseServer::PulseServer() {
  ProcessOptions opts;
  opts.env["XDG_RUNTIME_DIR"] = dir_.path().string();
  opts.env["HOME"] = dir_.path().string();
  opts.quiet = true;
  // -n skips the default startup script, so only the modules listed here are loaded; an idle time
  // of -1 keeps the server up without clients.
  daemon_.emplace(
      std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
                               "--use-pid-file=no", "--load=module-native-protocol-unix",
                               "--load=module-null-sink sink_name=nul",
                               "--load=module-null-source source_name=mic"},
      opts);
  auto socket = dir_.path() / "pulse" / "native";
  if (!wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(15)))
    throw std::runtime_error("pulseaudio did not start");
}

PipeWireServer::PipeWireServer() {
  env_["XDG_RUNTIME_DIR"] = dir_.path().string();
  env_["HOME"] = dir_.path().string();
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
  env_["PULSE_SERVER"] = pulse_server();
  ProcessOptions opts;
  opts.env = env_;
  opts.quiet = true;
  pipewire_.emplace(std::vector<std::string>{"pipewire"}, opts);
  // WirePlumber and pipewire-pulse connect to this socket, so they start only once it exists.
  if (!wait_until([&] { return std::filesystem::exists(dir_.path() / "pipewire-0"); },
                  std::chrono::seconds(15)))
    throw std::runtime_error("pipewire did not start");
  wireplumber_.emplace(std::vector<std::string>{"wireplumber"}, opts);
  pulse_.emplace(std::vector<std::string>{"pipewire-pulse"}, opts);
  if (!wait_until([&] { return std::filesystem::exists(dir_.path() / "pulse" / "native"); },
                  std::chrono::seconds(15)))
    throw std::runtime_error("pipewire-pulse did not start");
  // The session manager is ready once it has exported its objects (its "[export]" client).
  if (!wait_until(
          [&] {
            // The status is that of grep, last in the pipe, so a failing pw-dump just means not
            // ready yet.
            return run({"sh", "-c", "pw-dump 2>/dev/null | grep -q 'WirePlumber \\[export\\]'"}, opts,
                       std::chrono::seconds(5))
                       .status == 0;
          },
          std::chrono::seconds(15)))
    throw std::runtime_error("wireplumber did not start");
}

}  // namespace lumora::testing
