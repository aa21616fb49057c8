/*
 * Answers the page's questions about the machine: its monitors, the platform's capture choice, the
 * receiver page's folder and the default session settings. Monitors and the resource folder are
 * reached through callables in the AppHandle, so the functions work with whichever handle they are
 * given. Nothing is cached here, so each call asks again.
 */
#include "lumora/desktop/environment.hpp"

#include <fmt/format.h>

#include <system_error>
#include <type_traits>

#include "lumora/desktop/resources.hpp"

namespace lumora::desktop {
namespace fs = std::filesystem;

namespace {

// Position and size, the four numbers that make two monitors the same one.
bool same_area(const Monitor& a, const Monitor& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The error_code overload makes an unreadable folder count as one without a page instead of
// throwing.
bool holds_index_html(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "index.html", ec) && !ec;
}

}  // namespace

AppHandle AppHandle::shell() {
  AppHandle app;
  app.monitors = [] { return shell_monitors(); };
  app.resource_dir = [] { return desktop::resource_dir(); };
#ifdef LUMORA_SHELL_SOURCE_DIR
  app.dev_receiver_web = fs::path(LUMORA_SHELL_SOURCE_DIR) / ".." / ".." / "receiver-web";
#endif
  return app;
}

// The index is the position in the list, and `fill_region` later looks a display up by it in a
// fresh list.
std::vector<DisplayInfo> display_infos(const MonitorList& list) {
  std::vector<DisplayInfo> out;
  out.reserve(list.monitors.size());
  for (std::size_t i = 0; i < list.monitors.size(); ++i) {
    const Monitor& m = list.monitors[i];
    // Without a reported primary monitor the first one is marked. Mirrored monitors with the same
    // area are all marked.
    bool primary = list.primary ? same_area(m, *list.primary) : i == 0;
    out.push_back(
        DisplayInfo{static_cast<std::uint32_t>(i), m.name, m.x, m.y, m.width, m.height, m.scale, primary});
  }
  return out;
}

expected<std::vector<DisplayInfo>, std::string> displays(const AppHandle& app) {
  if (!app.monitors) return unexpected(std::string("no monitor query"));
  auto list = app.monitors();
  if (!list) return unexpected(list.error().outermost());
  return display_infos(*list);
}

// Changes only a screen capture that has no region yet. Display 1 at 1920,0 with 1920x1080 pixels
// gets the region {1920, 0, 1920, 1080}. An index not in the list leaves the config as it is and
// still succeeds; only an unreadable monitor list fails.
expected<void, std::string> fill_region(const AppHandle& app, session::SessionConfig& config) {
  auto* screen = std::get_if<media::CaptureSource::Screen>(&config.stream.video.value);
  if (!screen || screen->region) return {};
  auto list = displays(app);
  if (!list) return unexpected(fmt::format("{}: {}", kNoMonitorList, list.error()));
  for (const DisplayInfo& d : *list) {
    if (d.index == screen->display) {
      screen->region = media::Region{d.x, d.y, d.width, d.height};
      return {};
    }
  }
  return {};
}

// Every alternative other than Window and Test counts as a screen, including one added later.
media::platform::VideoKind video_kind(const media::CaptureSource& video) {
  using media::platform::VideoKind;
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, media::CaptureSource::Window>) return VideoKind::window;
        if constexpr (std::is_same_v<T, media::CaptureSource::Test>) return VideoKind::test;
        return VideoKind::screen;
      },
      video.value);
}

// Whatever is not None, Process or Test counts as system audio.
media::platform::AudioKind audio_kind(const media::AudioSource& audio) {
  using media::platform::AudioKind;
  return std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, media::AudioSource::None>) return AudioKind::none;
        if constexpr (std::is_same_v<T, media::AudioSource::Process>) return AudioKind::application;
        if constexpr (std::is_same_v<T, media::AudioSource::Test>) return AudioKind::test;
        return AudioKind::system;
      },
      audio.value);
}

media::platform::PlatformReport platform_choice(const media::CaptureSource& video,
                                                const media::AudioSource& audio) {
  return media::platform::report(media::platform::detect_facts(), video_kind(video), audio_kind(audio));
}

// The resource folder wins over the development one, and either counts only if it holds
// index.html.
std::optional<fs::path> receiver_web_dir(const AppHandle& app) {
  if (app.resource_dir) {
    if (auto dir = app.resource_dir()) {
      fs::path candidate = *dir / "receiver-web";
      if (holds_index_html(candidate)) return candidate;
    }
  }
  if (!app.dev_receiver_web.empty() && holds_index_html(app.dev_receiver_web)) return app.dev_receiver_web;
  return std::nullopt;
}

// Fails only when the media query does; without a receiver folder both folder fields stay empty.
expected<EnvironmentInfo, std::string> environment(
    const AppHandle& app, const std::function<Result<media::Environment>()>& media_environment) {
  auto media = media_environment();
  if (!media) return unexpected(media.error().outermost());
  EnvironmentInfo info{std::move(*media), session::SessionConfig::defaults(), std::nullopt};
  auto found = receiver_web_dir(app);
  if (auto* lan = std::get_if<session::LanMode>(&info.default_config.mode)) {
    lan->static_dir = found ? std::optional<std::string>(found->string()) : std::nullopt;
  }
  if (auto again = receiver_web_dir(app)) info.receiver_web_dir = again->string();
  return info;
}

}  // namespace lumora::desktop
