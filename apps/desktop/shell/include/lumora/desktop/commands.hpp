#pragma once
// The page's nineteen commands. Inline ones (displays, platform choice, the capture choice and
// self-exclusion) run on the window's event-loop thread and never touch the session slot; task
// ones run on the async runtime. The environment and the window, audio device and audio
// application lists are tasks too: they start external programs, the device monitor or the media
// framework's registry scan, and the window must keep painting meanwhile. `start_session` and `stop_session`
// hold the slot's lock throughout, the other session commands only to reach the handle, `invite_receiver`
// only to take an inviter; the searches never take it.
//
//   CommandRouter router;
//   install_commands(router);                    // what the application does
//   install_commands(router, services, state);   // tests: their own services and slot

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "lumora/desktop/environment.hpp"
#include "lumora/desktop/router.hpp"
#include "lumora/desktop/session_slot.hpp"
#include "lumora/media/appaudio.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/window.hpp"

namespace lumora::desktop {

// A search window when the page names none.
inline constexpr std::chrono::milliseconds kDefaultSearch{3000};
// No search window holds a worker longer than this.
inline constexpr std::chrono::milliseconds kMaxSearch{60000};

// What the commands reach beyond the shell.
struct CommandServices {
  AppHandle app;
  std::function<Result<media::Environment>()> media_environment;
  std::function<std::vector<media::window::WindowInfo>()> list_windows;
  std::function<Result<std::vector<media::capture::AudioDevice>>()> list_audio_sources;
  std::function<std::vector<media::appaudio::AudioApp>()> list_audio_apps;
  std::function<void()> forget_capture_choice;
  std::function<boost::asio::awaitable<Result<StartedSession>>(session::SessionConfig config)> start_session;
  std::function<boost::asio::awaitable<Result<std::vector<tv::TvDevice>>>(std::chrono::milliseconds window)>
      discover_tvs;
  std::function<boost::asio::awaitable<Result<std::vector<session::receivers::Receiver>>>(
      std::chrono::milliseconds window)>
      discover_receivers;
  // Where forwarders run; the process's async runtime by default.
  boost::asio::any_io_executor executor;

  // The media engine, the session runtime, the TV search and receiver discovery of this process.
  static CommandServices real();
};

// The search window of `timeoutMs`: 3000 ms when absent or null, at most 60 s. An unsigned
// integer is required; a number that arrives as a double counts when it is a whole number in
// range.
expected<std::chrono::milliseconds, std::string> search_window(const json::Object& args,
                                                               std::string_view command);

// Registers the nineteen commands over `state`'s slot.
void install_commands(CommandRouter& router, CommandServices services, AppState state);
// The same over `CommandServices::real()` and a slot of the application's own.
void install_commands(CommandRouter& router);

// Error texts of the session commands.
inline constexpr std::string_view kSessionRunning = "сессия уже запущена";
inline constexpr std::string_view kNoSession = "нет активной сессии";

}  // namespace lumora::desktop
