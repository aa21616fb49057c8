// The services the commands use in the application itself.

#include "lumora/core/runtime.hpp"
#include "lumora/desktop/commands.hpp"
#include "lumora/lg_ssap/discovery.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "lumora/session/portal_token.hpp"

namespace lumora::desktop {
namespace asio = boost::asio;

namespace {

// A search with a credential store of its own, chosen anew (with its probe) for every search.
asio::awaitable<Result<std::vector<tv::TvDevice>>> search_tvs(std::chrono::milliseconds window) {
  std::unique_ptr<lg_ssap::KeyStore> keystore = lg_ssap::default_keystore();
  lg_ssap::discovery::DiscoveryOptions options;
  options.timeout = window;
  auto found = co_await lg_ssap::discovery::discover(std::move(options));
  if (!found) co_return fail(std::move(found.error()));
  std::vector<tv::TvDevice> devices;
  for (const auto& answer : *found) {
    if (!answer.looks_like_lg()) continue;
    auto stored = keystore->load(answer.device_id());
    const bool paired = stored && *stored && (*stored)->client_key.has_value();
    devices.push_back(lg_ssap::discovery::from_discovered(answer, paired));
  }
  co_return devices;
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
