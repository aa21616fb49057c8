/*
 * Detects what the desktop session offers and picks capture methods from it. Detection fills a
 * PlatformFacts value from the session type, files on disk and environment variables; the choose
 * functions work from that value alone, so they give the same answer for the same facts. A choice
 * that loses something the caller asked for is returned as a fallback with a message.
 */
#include "lumora/media/platform.hpp"

#include "lumora/core/env.hpp"
#include "lumora/media/session_type.hpp"

namespace lumora::media::platform {
namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as absent instead of
  // throwing.
  return std::filesystem::exists(p, ec);
}

}  // namespace

PlatformFacts detect_facts() {
  PlatformFacts f;
  f.wayland = capture::is_wayland_session();
  f.portal = linux::has_portal();
  f.pipewire = linux::has_pipewire();
  return f;
}

Choice<VideoMethod> choose_video(const PlatformFacts& facts, VideoKind kind) {
  if (kind == VideoKind::test) return {VideoMethod::test, {}};
  if (!facts.wayland) return {VideoMethod::x11, {}};
  // On Wayland without a portal, X11 capture is still chosen, but as a fallback with its limits
  // spelled out.
  if (facts.portal) return {VideoMethod::wayland_portal, {}};
  return Choice<VideoMethod>::fallback(
      VideoMethod::x11, "xdg-desktop-portal недоступен: захват через X11 покажет только окна XWayland");
}

Choice<AudioMethod> choose_audio(const PlatformFacts& facts, AudioKind kind) {
  switch (kind) {
    case AudioKind::test:
      return {AudioMethod::test, {}};
    case AudioKind::none:
      return {AudioMethod::none, {}};
    case AudioKind::system:
      return {AudioMethod::output_monitor, {}};
    case AudioKind::application:
      if (facts.pipewire) return {AudioMethod::pipe_wire_node, {}};
      return Choice<AudioMethod>::fallback(
          AudioMethod::output_monitor,
          "PipeWire недоступен: звук приложения выделить нельзя, включён системный звук");
  }
  // Reached just when the enum holds a value outside its named cases.
  return {AudioMethod::none, {}};
}

PlatformReport report(const PlatformFacts& facts, VideoKind video, AudioKind audio) {
  return PlatformReport{facts, choose_video(facts, video), choose_audio(facts, audio)};
}

namespace linux {

const std::vector<std::filesystem::path>& portal_paths() {
  static const std::vector<std::filesystem::path> paths{
      "/usr/share/dbus-1/services/org.freedesktop.portal.Desktop.service",
      "/usr/libexec/xdg-desktop-portal",
      "/usr/lib/xdg-desktop-portal",
  };
  return paths;
}

bool has_portal() { return has_portal(portal_paths()); }

bool has_portal(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths)
    if (path_exists(p)) return true;
  return false;
}

bool has_pipewire() { return has_pipewire(env_var("XDG_RUNTIME_DIR"), env_var("PATH")); }

bool has_pipewire(const std::optional<std::string>& runtime_dir,
                  const std::optional<std::string>& search_path) {
  // A socket or its lock file in the runtime directory is enough; otherwise the search path is
  // tried for a PipeWire tool.
  if (runtime_dir) {
    std::filesystem::path dir(*runtime_dir);
    if (path_exists(dir / "pipewire-0") || path_exists(dir / "pipewire-0.lock")) return true;
  }
  if (search_path) {
    std::string_view rest = *search_path;
    for (;;) {
      auto colon = rest.find(':');
      // For "/usr/bin::/bin" the folders are "/usr/bin", "" and "/bin"; the empty one is skipped.
      // With no colon left, substr takes the whole remainder and the loop ends after it.
      std::string_view folder = rest.substr(0, colon);
      if (!folder.empty() && path_exists(std::filesystem::path(folder) / "pw-dump")) return true;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return false;
}

}  // namespace linux
}  // namespace lumora::media::platform
