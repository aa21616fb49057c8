/*
 * Starts a session and gives the shell a handle to it. In LAN mode it first brings up a signaling
 * server inside the process, otherwise it takes the configured URL; then it spawns the run task on
 * its own strand. Handle and task share the status, the command channel and a stop signal, while
 * events flow back through a second channel. The handle's methods only queue commands or read a
 * snapshot, so they return without waiting for the effect. Stopping ends the task first and the
 * server after it.
 */
#include "lumora/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "lumora/core/async_oneshot.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/session/net.hpp"
#include "lumora/signaling/server.hpp"
#include "run.hpp"
#include "stop_signal.hpp"

namespace lumora::session {

namespace asio = boost::asio;

// The run task's end, as the handle waits for it.
struct Session::Task {
  // Set once the run task has ended and both channels are closed.
  OneShot<> done;
  // Reaches the run task inside its long waits, not only between them as the commands do.
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>(runtime::executor());
};

namespace {

// Atomic, so that sessions started from different threads still get distinct ids.
std::atomic<std::uint64_t> next_id{1};

std::string url_of(std::string_view scheme, const asio::ip::address& host, std::uint16_t port,
                   std::string_view path) {
  return fmt::format("{}://{}:{}{}", scheme, host.to_string(), port, path);
}

// Whether the in-process server has a receiver page to serve: a folder with its index.html. Without
// one every page address answers 404, so none is handed out.
bool serves_receiver_page(const std::optional<std::string>& dir) {
  if (!dir) return false;
  std::error_code ec;
  // The overload with an error code turns a missing or unreadable path into false instead of an
  // exception.
  return std::filesystem::is_regular_file(std::filesystem::path(*dir) / "index.html", ec);
}

}  // namespace

// Returns an error only when the LAN server cannot start. It does not wait for the signaling
// connection, whose outcome shows up later in the status and events.
asio::awaitable<Result<Session::Started>> Session::start(SessionConfig config, SessionOptions options) {
  Session session;
  session.id_ = next_id.fetch_add(1);
  session.device_name_ = config.device_name;
  session.timings_ = options.timings;
  auto events = make_channel<SessionEvent>();
  session.commands_ = make_channel<Cmd>();
  session.status_ = std::make_shared<SharedStatus>();
  session.status_->update([&](Status& s) { s.session_id = session.id_; });

  std::string url;
  std::optional<std::string> fingerprint;
  if (const auto* server = std::get_if<ServerMode>(&config.mode)) {
    session.status_->update([&](Status& s) {
      s.ws_urls = {server->url};
      s.tls_fingerprint = server->fingerprint_sha256;
    });
    url = server->url;
    fingerprint = server->fingerprint_sha256;
  } else {
    const auto& lan = std::get<LanMode>(config.mode);
    auto addresses = net::local_ipv4s();
    // These names go into the self-signed certificate: the loopback ones, which the session itself
    // connects through, and each local address that is handed out below.
    std::vector<std::string> hosts{"localhost", "127.0.0.1"};
    for (const auto& a : addresses) hosts.push_back(a.to_string());
    signaling::Config server_config;
    server_config.bind = {asio::ip::address_v4::any(), lan.port};
    if (lan.static_dir) server_config.static_dir = *lan.static_dir;
    if (lan.tls) server_config.tls = signaling::SelfSigned{hosts};
    auto started = co_await signaling::Server::start(std::move(server_config));
    if (!started) co_return unexpected(std::move(started.error()));
    // Asked from the running server rather than the config, because binding to port 0 leaves the
    // choice to the system.
    const std::uint16_t port = started->addr().port();
    std::optional<std::string> own_fingerprint;
    if (started->tls()) own_fingerprint = started->tls()->fingerprint;
    const bool page = serves_receiver_page(lan.static_dir);
    session.status_->update([&](Status& s) {
      for (const auto& a : addresses) {
        s.ws_urls.push_back(url_of(lan.tls ? "wss" : "ws", a, port, "/ws"));
        if (page) s.receiver_urls.push_back(url_of(lan.tls ? "https" : "http", a, port, "/"));
      }
      s.tls_fingerprint = own_fingerprint;
    });
    // The run task reaches its own server over loopback. The URL has to be read before `*started`
    // is moved away below.
    url = started->ws_url("127.0.0.1");
    fingerprint = own_fingerprint;
    session.server_ = std::make_shared<signaling::Server>(std::move(*started));
  }

  session.task_ = std::make_shared<Task>();
  // `config` and `options` are gone after this, which is why the device name and timings were
  // copied at the top. `events` is copied because the completion handler and the returned receiver
  // need it too.
  RunParams params{.config = std::move(config),
                   .url = std::move(url),
                   .fingerprint = std::move(fingerprint),
                   .status = session.status_,
                   .events = events,
                   .commands = session.commands_,
                   .options = std::move(options),
                   .stop = session.task_->stop};
  // Set in LAN mode only. The function holds the server's shared state, not the server object,
  // which `stop` moves from.
  if (session.server_)
    params.hello_sender = [shared = session.server_->shared()](const std::string& room, const Uuid& hello) {
      return shared->rooms.hello_sender(room, hello);
    };
  // Whatever way the task ends, its channels close: later commands are dropped and the event
  // receiver sees the end.
  asio::co_spawn(asio::make_strand(runtime::executor()), run(std::move(params)),
                 [task = session.task_, commands = session.commands_, events](std::exception_ptr) {
                   // The channels close before `done` is set, so whoever waited for the end finds
                   // them closed.
                   commands->close();
                   events->close();
                   task->done.set();
                 });
  co_return Started{std::move(session), Receiver<SessionEvent>(std::move(events))};
}

// Takes the handle by value, so stopping uses it up. The wait is limited by `stop_wait`, and the
// server is shut down whether or not the task ended within it.
asio::awaitable<void> Session::stop(Session session) {
  // The signal ends a wait the run task is in; the command wakes a loop that waits for work.
  session.task_->stop->request();
  session.queue(cmd::Stop{});
  (void)co_await wait_async(session.task_->done, session.timings_.stop_wait);
  if (session.server_) co_await signaling::Server::shutdown(std::move(*session.server_));
}

void Session::queue(Cmd command) const {
  // The check covers a handle that has been moved from.
  if (commands_) commands_->send(std::move(command));
}

void Session::request_keyframe() const { queue(cmd::RequestKeyframe{}); }
void Session::control(protocol::ControlPayload control) const { queue(cmd::Control{std::move(control)}); }
void Session::connect_tv(tv::TvDevice device) const { queue(cmd::ConnectTv{std::move(device)}); }
void Session::disconnect_tv() const { queue(cmd::DisconnectTv{}); }
void Session::tv_control(protocol::ControlPayload control) const {
  queue(cmd::TvControl{std::move(control)});
}

Status Session::status() const { return status_->snapshot(); }

asio::awaitable<Result<receivers::InviteReply>> Inviter::invite(receivers::Receiver receiver,
                                                                std::string code) const {
  auto status = status_;
  // A copy of the shared pointer keeps the status alive for `look`, which reads the current values
  // on each call. The pair code is preferred and the room name is used without one; the address is
  // the first in the list, or nothing when the list is empty.
  auto look = [status] {
    return status->update([](Status& s) {
      return InviteTarget{.room = s.pair_code ? s.pair_code : s.room,
                          .ws_url = s.ws_urls.empty() ? std::nullopt : std::optional(s.ws_urls.front())};
    });
  };
  co_return co_await invite_receiver(look, device_name_, std::move(receiver), std::move(code));
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // The replaced session's channel is closed as the destructor would do it, since assignment
    // runs no destructor for the old handle. Without the self-check above, assigning a handle to
    // itself would close its own channel.
    if (commands_) commands_->close();
    id_ = other.id_;
    device_name_ = std::move(other.device_name_);
    commands_ = std::move(other.commands_);
    status_ = std::move(other.status_);
    task_ = std::move(other.task_);
    server_ = std::move(other.server_);
    timings_ = other.timings_;
  }
  return *this;
}

// The command channel has no other sender: releasing the handle closes it.
Session::~Session() {
  if (commands_) commands_->close();
}

}  // namespace lumora::session
