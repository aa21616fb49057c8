#pragma once
// What the interface commands tell the page about this machine and its monitors, and the two
// amendments a configuration gets before a session starts:
//   environment       the media engine's report, the default configuration, the receiver page;
//   displays          the monitors in the shell's order, in physical pixels;
//   fill_region       a screen source without a region gets its monitor's rectangle;
//   platform_choice   which capture methods a chosen source would use;
//   receiver_web_dir  the folder with the receiver web page that LAN mode serves.
// None keeps state between calls. The monitor query touches GDK and so runs on the GTK main
// thread: `shell_monitors` marshals itself there when called from elsewhere.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/media/environment.hpp"
#include "lumora/media/platform.hpp"
#include "lumora/media/stream_config.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/session/records.hpp"

namespace lumora::desktop {

// One monitor as the windowing system reports it, in physical pixels.
struct Monitor {
  std::optional<std::string> name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct MonitorList {
  std::optional<Monitor> primary;  // none when the windowing system names no primary monitor
  std::vector<Monitor> monitors;   // in the windowing system's order
};

// Asks for the primary monitor, then for the list; fails when either query does.
using MonitorQuery = std::function<Result<MonitorList>()>;

// The shell's values that the helpers read: its monitor query and its resource folder.
struct AppHandle {
  MonitorQuery monitors;
  std::function<Result<std::filesystem::path>()> resource_dir;
  // The development tree's receiver page: the shell's source folder joined with
  // "../../receiver-web" (not resolved). Empty: no such candidate.
  std::filesystem::path dev_receiver_web;

  // GDK's monitors, the resource folder of this executable and the source tree it was built from.
  static AppHandle shell();
};

// GDK's primary monitor and monitor list. On the GTK main thread it asks at once; elsewhere it
// has the main thread ask and waits at most `wait`, failing when the event loop does not answer.
Result<MonitorList> shell_monitors(std::chrono::milliseconds wait = std::chrono::seconds(2));

// --- records -------------------------------------------------------------------------------------

struct DisplayInfo {
  std::uint32_t index = 0;
  std::optional<std::string> name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  bool primary = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

constexpr auto describe(json::Tag<DisplayInfo>) {
  using R = DisplayInfo;
  return json::record<R>("DisplayInfo", json::field("index", &R::index),
                         json::field("name", &R::name).null_when_absent(), json::field("x", &R::x),
                         json::field("y", &R::y), json::field("width", &R::width),
                         json::field("height", &R::height), json::field("scale", &R::scale),
                         json::field("primary", &R::primary));
}

struct EnvironmentInfo {
  media::Environment media;
  session::SessionConfig default_config;
  std::optional<std::string> receiver_web_dir;
};

constexpr auto describe(json::Tag<EnvironmentInfo>) {
  using R = EnvironmentInfo;
  return json::record<R>("EnvironmentInfo", json::field("media", &R::media),
                         json::field("default_config", &R::default_config),
                         json::field("receiver_web_dir", &R::receiver_web_dir).null_when_absent());
}

// --- helpers -------------------------------------------------------------------------------------

// Numbered in list order. Primary: every monitor whose position and size equal the primary
// monitor's; with no primary monitor named, the one with index 0 alone.
std::vector<DisplayInfo> display_infos(const MonitorList& list);

// The monitors, or the outermost message of the query's failure.
expected<std::vector<DisplayInfo>, std::string> displays(const AppHandle& app);

// A "screen" source without a region gets the rectangle of the display its `display` names;
// anything else and a missing display leave the configuration as it is. A failing query fails with
// kNoMonitorList and the query's outermost message: a screen capture without its region would
// take every monitor.
expected<void, std::string> fill_region(const AppHandle& app, session::SessionConfig& config);

inline constexpr std::string_view kNoMonitorList = "не удалось получить список мониторов";

media::platform::VideoKind video_kind(const media::CaptureSource& video);
media::platform::AudioKind audio_kind(const media::AudioSource& audio);
media::platform::PlatformReport platform_choice(const media::CaptureSource& video,
                                                const media::AudioSource& audio);

// The first of the resource folder's "receiver-web" and the development tree's page that holds an
// entry "index.html" (links followed); a file system error counts as no such entry.
std::optional<std::filesystem::path> receiver_web_dir(const AppHandle& app);

// The media engine's environment (its failure answered by its outermost message), the default
// configuration with the receiver page as the LAN mode's folder, and that folder as text.
expected<EnvironmentInfo, std::string> environment(
    const AppHandle& app, const std::function<Result<media::Environment>()>& media_environment);

}  // namespace lumora::desktop
