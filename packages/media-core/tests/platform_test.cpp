#include "lumora/media/platform.hpp"

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <fstream>

#include "lumora/testing/process.hpp"

namespace lumora::media::platform {
namespace {

constexpr const char* kXWayland =
    "xdg-desktop-portal недоступен: захват через X11 покажет только окна XWayland";
constexpr const char* kNoPipeWire =
    "PipeWire недоступен: звук приложения выделить нельзя, включён системный звук";

PlatformFacts facts(bool wayland, bool portal, bool pipewire) {
  PlatformFacts f;
  f.wayland = wayland;
  f.portal = portal;
  f.pipewire = pipewire;
  return f;
}

TEST(PlatformChoice, Video) {
  struct Case {
    PlatformFacts f;
    VideoKind kind;
    Choice<VideoMethod> expected;
  };
  const Case cases[] = {
      {facts(true, true, true), VideoKind::screen, {VideoMethod::wayland_portal, {}}},
      {facts(true, true, false), VideoKind::window, {VideoMethod::wayland_portal, {}}},
      {facts(true, false, true), VideoKind::screen, {VideoMethod::x11, kXWayland}},
      {facts(false, true, true), VideoKind::screen, {VideoMethod::x11, {}}},
      {facts(false, false, false), VideoKind::window, {VideoMethod::x11, {}}},
      {facts(true, false, false), VideoKind::test, {VideoMethod::test, {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_video(c.f, c.kind), c.expected) << json::wire_name(c.expected.method);
}

TEST(PlatformChoice, Audio) {
  struct Case {
    bool pipewire;
    AudioKind kind;
    Choice<AudioMethod> expected;
  };
  const Case cases[] = {
      {true, AudioKind::application, {AudioMethod::pipe_wire_node, {}}},
      {false, AudioKind::application, {AudioMethod::output_monitor, kNoPipeWire}},
      {false, AudioKind::system, {AudioMethod::output_monitor, {}}},
      {true, AudioKind::test, {AudioMethod::test, {}}},
      {false, AudioKind::none, {AudioMethod::none, {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_audio(facts(false, false, c.pipewire), c.kind), c.expected)
        << json::wire_name(c.expected.method);
  auto r = report(facts(true, false, false), VideoKind::screen, AudioKind::application);
  EXPECT_EQ(r.facts, facts(true, false, false));
  EXPECT_EQ(r.video.fallback_reason, kXWayland);
  EXPECT_EQ(r.audio.fallback_reason, kNoPipeWire);
}

TEST(PlatformReport, JsonKeepsKeyOrderAndLeavesOutAbsentReasons) {
  auto r = report(facts(true, true, false), VideoKind::window, AudioKind::application);
  EXPECT_EQ(json::to_json(r),
            "{\"facts\":{\"os\":\"linux\",\"wayland\":true,\"portal\":true,\"pipewire\":false,"
            "\"windows_graphics_capture\":false,\"process_loopback\":false,\"screen_capture_kit\":false,"
            "\"process_taps\":false},\"video\":{\"method\":\"wayland-portal\"},"
            "\"audio\":{\"method\":\"output-monitor\",\"fallback_reason\":\"" +
                std::string(kNoPipeWire) + "\"}}");
}

TEST(PlatformFacts, PortalAndPipeWireDetection) {
  lumora::testing::TempDir dir;
  auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << ""; };
  auto missing = dir.path() / "missing";
  EXPECT_FALSE(linux::has_portal({missing, dir.path() / "also-missing"}));
  touch("portal");
  EXPECT_TRUE(linux::has_portal({missing, dir.path() / "portal"}));
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_FALSE(linux::has_portal({dir.path() / "dangling"}));  // links are followed

  std::string rt = dir.path().string();
  EXPECT_FALSE(linux::has_pipewire(rt, "/nonexistent:" + rt));
  EXPECT_FALSE(linux::has_pipewire(std::nullopt, std::nullopt));
  touch("pipewire-0.lock");
  EXPECT_TRUE(linux::has_pipewire(rt, std::nullopt));
  std::filesystem::remove(dir.path() / "pipewire-0.lock");
  touch("pipewire-0");
  EXPECT_TRUE(linux::has_pipewire(rt, std::nullopt));
  std::filesystem::remove(dir.path() / "pipewire-0");
  touch("pw-dump");
  EXPECT_FALSE(linux::has_pipewire(std::nullopt, "/nonexistent"));
  EXPECT_TRUE(linux::has_pipewire(std::nullopt, "/nonexistent:" + rt));
}

TEST(PlatformFacts, DetectedFromTheEnvironment) {
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  unsetenv("LUMORA_FORCE_X11");
  lumora::testing::TempDir dir;
  std::ofstream(dir.path() / "pipewire-0") << "";
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto f = detect_facts();
  EXPECT_EQ(f.os, "linux");
  EXPECT_TRUE(f.wayland);
  EXPECT_TRUE(f.pipewire);
  EXPECT_EQ(f.portal, linux::has_portal());
  EXPECT_FALSE(f.windows_graphics_capture || f.process_loopback || f.screen_capture_kit || f.process_taps);
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(gst_is_initialized()) << "the platform report must not start the media framework";
}

}  // namespace
}  // namespace lumora::media::platform
