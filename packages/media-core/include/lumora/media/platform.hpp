#pragma once
// Which capture method the system will use for the chosen picture and sound, and, where the
// preferred method is missing, the fallback with a sentence for the user. The facts are detected
// afresh on every call; the decisions are pure functions of them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lumora/protocol/record.hpp"

namespace lumora::media::platform {

struct PlatformFacts {
  std::string os = "linux";
  bool wayland = false;
  bool portal = false;
  bool pipewire = false;
  bool windows_graphics_capture = false;
  bool process_loopback = false;
  bool screen_capture_kit = false;
  bool process_taps = false;

  friend bool operator==(const PlatformFacts&, const PlatformFacts&) = default;
};

enum class VideoMethod {
  windows_graphics_capture,
  dxgi_desktop_duplication,
  wayland_portal,
  x11,
  screen_capture_kit,
  av_foundation,
  test,
};

enum class AudioMethod {
  windows_process_loopback,
  windows_system_loopback,
  pipe_wire_node,
  output_monitor,
  screen_capture_kit_audio,
  core_audio_process_tap,
  osx_audio_input,
  test,
  none,
};

constexpr auto describe_enum(json::Tag<VideoMethod>) {
  return json::enumeration<VideoMethod>("windows-graphics-capture", "dxgi-desktop-duplication",
                                        "wayland-portal", "x11", "screen-capture-kit", "av-foundation",
                                        "test");
}
constexpr auto describe_enum(json::Tag<AudioMethod>) {
  return json::enumeration<AudioMethod>("windows-process-loopback", "windows-system-loopback",
                                        "pipe-wire-node", "output-monitor", "screen-capture-kit-audio",
                                        "core-audio-process-tap", "osx-audio-input", "test", "none");
}

template <class Method>
struct Choice {
  Method method;
  std::optional<std::string> fallback_reason;

  static Choice fallback(Method m, std::string_view reason) { return Choice{m, std::string(reason)}; }
  friend bool operator==(const Choice&, const Choice&) = default;
};

struct PlatformReport {
  PlatformFacts facts;
  Choice<VideoMethod> video;
  Choice<AudioMethod> audio;
};

enum class VideoKind { screen, window, test };
enum class AudioKind { application, system, test, none };

// JSON toward the interface: keys in declaration order, `fallback_reason` left out when absent.
constexpr auto describe(json::Tag<PlatformFacts>) {
  using R = PlatformFacts;
  return json::record<R>("PlatformFacts", json::field("os", &R::os), json::field("wayland", &R::wayland),
                         json::field("portal", &R::portal), json::field("pipewire", &R::pipewire),
                         json::field("windows_graphics_capture", &R::windows_graphics_capture),
                         json::field("process_loopback", &R::process_loopback),
                         json::field("screen_capture_kit", &R::screen_capture_kit),
                         json::field("process_taps", &R::process_taps));
}
template <class Method>
constexpr auto describe(json::Tag<Choice<Method>>) {
  using R = Choice<Method>;
  return json::record<R>("Choice", json::field("method", &R::method),
                         json::field("fallback_reason", &R::fallback_reason));
}
constexpr auto describe(json::Tag<PlatformReport>) {
  using R = PlatformReport;
  return json::record<R>("PlatformReport", json::field("facts", &R::facts), json::field("video", &R::video),
                         json::field("audio", &R::audio));
}

PlatformFacts detect_facts();
Choice<VideoMethod> choose_video(const PlatformFacts& facts, VideoKind kind);
Choice<AudioMethod> choose_audio(const PlatformFacts& facts, AudioKind kind);
PlatformReport report(const PlatformFacts& facts, VideoKind video, AudioKind audio);

namespace linux {

// The places the portal is looked for, in order.
const std::vector<std::filesystem::path>& portal_paths();
bool has_portal();
bool has_portal(const std::vector<std::filesystem::path>& paths);
bool has_pipewire();
// `runtime_dir` and `search_path` stand for XDG_RUNTIME_DIR and PATH (none: unset).
bool has_pipewire(const std::optional<std::string>& runtime_dir,
                  const std::optional<std::string>& search_path);

}  // namespace linux
}  // namespace lumora::media::platform
