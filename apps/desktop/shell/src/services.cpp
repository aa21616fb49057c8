// The services the commands use in the application itself.

#include <optional>

#include "lumora/core/runtime.hpp"
#include "lumora/desktop/commands.hpp"
#include "lumora/lg_ssap/manager.hpp"
#include "lumora/lg_ssap/tv_backend.hpp"
#include "lumora/session/portal_token.hpp"
#include "lumora/session/session.hpp"

namespace lumora::desktop {
namespace asio = boost::asio;

namespace {

// A TV manager of its own for every search; it costs nothing, as the credential store is the
// process's one, chosen on its first use, and a search that finds no TV never reaches it.
asio::awaitable<Result<std::vector<tv::TvDevice>>> search_tvs(std::chrono::milliseconds window) {
  lg_ssap::TvManager manager;
  co_return co_await manager.discover(window);
}

asio::awaitable<Result<std::vector<session::receivers::Receiver>>> search_receivers(
    std::chrono::milliseconds window) {
  co_return co_await session::receivers::discover(window);
}

// The receiver's reply settled as the page is told: accepted, or refused with its reason.
asio::awaitable<Result<>> invite_with(session::Inviter inviter, session::receivers::Receiver receiver,
                                      std::string code) {
  auto reply = co_await inviter.invite(std::move(receiver), std::move(code));
  if (!reply) co_return unexpected(std::move(reply.error()));
  co_return session::settle_reply(*reply);
}

// A session of the cast session runtime as the slot holds it.
class RuntimeSession final : public CastSession {
 public:
  explicit RuntimeSession(session::Session session) : session_(std::move(session)) {}

  std::uint64_t id() const override { return session_->id(); }
  session::Status status() const override { return session_->status(); }
  void request_keyframe() override { session_->request_keyframe(); }
  void control(protocol::ControlPayload control) override { session_->control(std::move(control)); }
  void connect_tv(tv::TvDevice device) override { session_->connect_tv(std::move(device)); }
  void disconnect_tv() override { session_->disconnect_tv(); }
  void tv_control(protocol::ControlPayload control) override { session_->tv_control(std::move(control)); }
  Inviter inviter() const override {
    return [inviter = session_->inviter()](session::receivers::Receiver receiver, std::string code) {
      return invite_with(inviter, std::move(receiver), std::move(code));
    };
  }
  asio::awaitable<void> stop() override {
    session::Session ending = std::move(*session_);
    session_.reset();
    co_await session::Session::stop(std::move(ending));
  }

 private:
  std::optional<session::Session> session_;
};

asio::awaitable<Result<StartedSession>> start_runtime_session(session::SessionConfig config) {
  auto started =
      co_await session::Session::start(std::move(config), session::SessionOptions{.make_tv = lg_ssap::lg_tv});
  if (!started) co_return unexpected(std::move(started.error()));
  co_return StartedSession{std::make_unique<RuntimeSession>(std::move(started->object)),
                           std::move(started->events)};
}

}  // namespace

CommandServices CommandServices::real() {
  CommandServices s;
  s.app = AppHandle::shell();
  s.media_environment = [] { return media::environment(); };
  s.list_windows = [] { return media::window::list_windows(); };
  s.list_audio_sources = [] { return media::capture::list_audio_sources(); };
  s.list_audio_apps = [] { return media::appaudio::list_audio_apps(); };
  s.forget_capture_choice = [] { session::forget_capture_choice(); };
  s.start_session = start_runtime_session;
  s.discover_tvs = search_tvs;
  s.discover_receivers = search_receivers;
  s.executor = runtime::executor();
  return s;
}

void install_commands(CommandRouter& router) {
  install_commands(router, CommandServices::real(), AppState{});
}

}  // namespace lumora::desktop
