// Reads arbitrary bytes as a call from the page, {"cmd": ..., "args": ...}, as the window's bridge
// takes it, and dispatches it to the real commands over services and a session of the fuzzer's own
// that answer at once. Every call is answered exactly once, by the command itself, and a failure
// says why.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lumora/desktop/commands.hpp"
#include "lumora/desktop/config.hpp"

namespace {

namespace asio = boost::asio;
using namespace lumora;
using namespace lumora::desktop;

void check(bool ok) {
  if (!ok) std::abort();
}

struct QuietEvents final : EventSink {
  Result<> emit(std::string_view, const json::Value&) override { return {}; }
};

// A running session that takes every command and stops at once.
struct IdleSession final : CastSession {
  std::uint64_t id() const override { return 1; }
  session::Status status() const override { return {}; }
  void request_keyframe() override {}
  void control(protocol::ControlPayload) override {}
  void connect_tv(tv::TvDevice) override {}
  void disconnect_tv() override {}
  void tv_control(protocol::ControlPayload) override {}
  Inviter inviter() const override {
    return
        [](session::receivers::Receiver, std::string) -> asio::awaitable<Result<>> { co_return Result<>{}; };
  }
  asio::awaitable<void> stop() override { co_return; }
};

CommandServices services(asio::any_io_executor executor) {
  CommandServices s;
  s.app.monitors = []() -> Result<MonitorList> {
    Monitor left{.name = "DP-1", .width = 1920, .height = 1080};
    Monitor right{.name = "HDMI-1", .x = 1920, .width = 3840, .height = 2160, .scale = 2.0};
    return MonitorList{.primary = left, .monitors = {left, right}};
  };
  s.app.resource_dir = []() -> Result<std::filesystem::path> { return fail("no resource folder"); };
  s.media_environment = []() -> Result<media::Environment> { return media::Environment{}; };
  s.list_windows = [] { return std::vector<media::window::WindowInfo>{}; };
  s.list_audio_sources = [] { return Result<std::vector<media::capture::AudioDevice>>{}; };
  s.list_audio_apps = [] { return std::vector<media::appaudio::AudioApp>{}; };
  s.forget_capture_choice = [] {};
  s.start_session = [](session::SessionConfig) -> asio::awaitable<Result<StartedSession>> {
    co_return fail("no media engine in the fuzz build");
  };
  s.discover_tvs =
      [](std::chrono::milliseconds window) -> asio::awaitable<Result<std::vector<tv::TvDevice>>> {
    check(window <= kMaxSearch);
    co_return std::vector<tv::TvDevice>{};
  };
  s.discover_receivers = [](std::chrono::milliseconds window)
      -> asio::awaitable<Result<std::vector<session::receivers::Receiver>>> {
    check(window <= kMaxSearch);
    co_return std::vector<session::receivers::Receiver>{};
  };
  s.executor = std::move(executor);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = json::parse(text);
  const json::Object* call = message ? message->as_object() : nullptr;
  const json::Value* cmd = call ? call->find("cmd") : nullptr;
  if (!cmd || !cmd->as_string()) return 0;
  const json::Value* args = call->find("args");
  static const json::Value kNoArgs;

  // Declared before the context: a call still held by a task when the context goes is answered then.
  int answers = 0;
  asio::io_context context;
  CommandRouter router(context.get_executor());
  AppState state;
  install_commands(router, services(context.get_executor()), state);
  // Every command but the start finds a session running, so that its argument reaches one.
  if (*cmd->as_string() != "start_session") {
    asio::co_spawn(
        context,
        [slot = state.slot]() -> asio::awaitable<void> {
          *co_await slot->lock() = std::make_unique<IdleSession>();
        },
        asio::detached);
    context.run();
    context.restart();
  }

  router.dispatch(*cmd->as_string(), args ? *args : kNoArgs,
                  CallContext{std::make_shared<QuietEvents>(), "main", std::string(kPageOrigin)},
                  Reply([&answers](CommandResult result) {
                    ++answers;
                    if (!result)
                      check(!result.error().empty() && result.error() != "command ended without an answer");
                  }));
  context.run();
  check(answers == 1);
  return 0;
}
