// The services the commands use in the application itself.

#include "lumora/core/runtime.hpp"
#include "lumora/desktop/commands.hpp"
#include "lumora/lg_ssap/manager.hpp"
#include "lumora/session/portal_token.hpp"

namespace lumora::desktop {
namespace asio = boost::asio;

namespace {

// A TV manager of its own for every search, so the credential store is chosen anew (with its
// probe of the Secret Service) each time.
asio::awaitable<Result<std::vector<tv::TvDevice>>> search_tvs(std::chrono::milliseconds window) {
  lg_ssap::TvManager manager;
  co_return co_await manager.discover(window);
}

asio::awaitable<Result<StartedSession>> no_session_runtime(session::SessionConfig) {
  co_return fail("the cast session runtime is not part of this build");
}

asio::awaitable<Result<std::vector<session::receivers::Receiver>>> no_receiver_discovery(
    std::chrono::milliseconds) {
  co_return fail("receiver discovery is not part of this build");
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
  s.start_session = no_session_runtime;
  s.discover_tvs = search_tvs;
  s.discover_receivers = no_receiver_discovery;
  s.executor = runtime::executor();
  return s;
}

}  // namespace lumora::desktop
