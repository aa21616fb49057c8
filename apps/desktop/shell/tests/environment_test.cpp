// Displays, regions, platform kinds and the receiver page folder.

#include "lumora/desktop/environment.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lumora/testing/process.hpp"

namespace lumora::desktop {
namespace {
namespace fs = std::filesystem;
using media::platform::AudioKind;
using media::platform::VideoKind;

Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  return Monitor{std::nullopt, x, y, w, h, scale};
}

// The primary flags in list order, so a case can state its whole expectation as one row of
// booleans.
std::vector<bool> primaries(const MonitorList& list) {
  std::vector<bool> out;
  for (const auto& d : display_infos(list)) out.push_back(d.primary);
  return out;
}

// A MonitorList holds the primary, if one is named, and then the monitors. A listed monitor is
// flagged when it matches the primary in position and size, so a mirror is flagged too. With no
// primary named the first entry takes the flag; with one named but not listed, nobody does.
TEST(DisplaysTest, PrimaryRule) {
  const Monitor a = monitor(0, 0, 1920, 1080);
  const Monitor b = monitor(1920, 0, 1280, 1024);
  // Shares its origin with a, so a rule that compared positions alone would flag both.
  const Monitor same_place_other_size = monitor(0, 0, 1280, 720);
  struct Case {
    std::string name;
    MonitorList list;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"no monitor", {a, {}}, {}},
      {"the primary second", {b, {a, b}}, {false, true}},
      {"a mirror of the primary", {a, {a, b, a}}, {true, false, true}},
      {"same position, other size", {a, {same_place_other_size, a}}, {false, true}},
      {"no primary named", {std::nullopt, {b, a}}, {true, false}},
      {"a primary that is not listed", {monitor(5, 5, 5, 5), {a, b}}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(primaries(c.list), c.want);
  }

  // Covers a negative x, which a monitor left of the origin has, and a missing name, which is
  // written as null. The size is not multiplied by the scale of 2.0.
  MonitorList named{std::nullopt, {Monitor{"DP-1", -1280, 0, 1280, 1024, 2.0}, monitor(0, 0, 640, 480)}};
  EXPECT_EQ(
      json::to_json(display_infos(named)),
      R"([{"index":0,"name":"DP-1","x":-1280,"y":0,"width":1280,"height":1024,"scale":2.0,"primary":true},)"
      R"({"index":1,"name":null,"x":0,"y":0,"width":640,"height":480,"scale":1.0,"primary":false}])");
}

// Only a screen source without a region is filled in, with the bounds of the monitor its display
// number points at. A number beyond the list leaves the region empty and still succeeds.
TEST(DisplaysTest, FillRegion) {
  const MonitorList two{std::nullopt, {monitor(0, 0, 1920, 1080), monitor(1920, -200, 2560, 1440)}};
  // Matches neither monitor, so a region that was overwritten by mistake would show.
  const media::Region set{1, 2, 3, 4};
  struct Case {
    std::string name;
    media::CaptureSource source;
    // A Result, so that a case can also make the monitor query itself fail.
    Result<MonitorList> monitors;
    media::CaptureSource want;
    std::string error = {};
  };
  using S = media::CaptureSource::Screen;
  // A failed query matters only when the region is needed: with a region already set, or with a
  // test source, the call succeeds. In the failing case the message carries the outer context,
  // "event loop", and not the inner "no display".
  const Case cases[] = {
      {"display 1", S{.display = 1}, two, S{.display = 1, .region = media::Region{1920, -200, 2560, 1440}}},
      {"display 0", S{.display = 0}, two, S{.display = 0, .region = media::Region{0, 0, 1920, 1080}}},
      {"beyond the list", S{.display = 2}, two, S{.display = 2}},
      {"no monitor", S{.display = 0}, MonitorList{}, S{.display = 0}},
      // Without its region the capture would take every monitor: the start fails instead.
      {"query fails", S{.display = 0}, fail(Error("no display").context("event loop")), S{.display = 0},
       "не удалось получить список мониторов: event loop"},
      {"query fails, region kept", S{.display = 1, .region = set}, fail("no display"),
       S{.display = 1, .region = set}},
      {"query fails, test source", media::CaptureSource::Test{}, fail("no display"),
       media::CaptureSource::Test{}},
      {"region kept", S{.display = 1, .region = set}, two, S{.display = 1, .region = set}},
      {"window", media::CaptureSource::Window{.handle = 7}, two, media::CaptureSource::Window{.handle = 7}},
      {"pipe-wire", media::CaptureSource::PipeWire{.node_id = 3, .fd = 9}, two,
       media::CaptureSource::PipeWire{.node_id = 3, .fd = 9}},
      {"test", media::CaptureSource::Test{}, two, media::CaptureSource::Test{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHandle app;
    app.monitors = [&] { return c.monitors; };
    auto config = session::SessionConfig::defaults();
    config.stream.video = c.source;
    // Changes config in place. On failure the source must come back untouched, which is why the
    // comparison with want runs for failing cases too.
    auto filled = fill_region(app, config);
    EXPECT_EQ(filled ? std::string() : filled.error(), c.error);
    EXPECT_EQ(config.stream.video, c.want) << config.stream.video.debug();
  }
}

// Several sources share a kind: PipeWire counts as a screen, and a named audio device counts as
// system sound.
TEST(PlatformChoiceTest, Kinds) {
  EXPECT_EQ(video_kind(media::CaptureSource::Screen{}), VideoKind::screen);
  EXPECT_EQ(video_kind(media::CaptureSource::PipeWire{}), VideoKind::screen);
  EXPECT_EQ(video_kind(media::CaptureSource::Window{}), VideoKind::window);
  EXPECT_EQ(video_kind(media::CaptureSource::Test{}), VideoKind::test);
  EXPECT_EQ(audio_kind(media::AudioSource::None{}), AudioKind::none);
  EXPECT_EQ(audio_kind(media::AudioSource::System{}), AudioKind::system);
  EXPECT_EQ(audio_kind(media::AudioSource::Device{.id = "mic"}), AudioKind::system);
  EXPECT_EQ(audio_kind(media::AudioSource::Process{.pid = 4}), AudioKind::application);
  EXPECT_EQ(audio_kind(media::AudioSource::Test{}), AudioKind::test);

  auto report = platform_choice(media::CaptureSource::Test{}, media::AudioSource::None{});
  EXPECT_EQ(report.video.method, media::platform::VideoMethod::test);
  EXPECT_EQ(report.audio.method, media::platform::AudioMethod::none);
  // Compares with a fresh detection on the machine running the test, so no particular platform is
  // assumed.
  EXPECT_EQ(report.facts, media::platform::detect_facts());
}

// The lookup tries receiver-web in the resource folder first and the development folder second,
// and a folder counts only if it has an index.html entry. The steps below build on one another,
// adding and removing that entry, so their order matters.
TEST(ReceiverWebDirTest, Candidates) {
  testing::TempDir tmp;
  const fs::path resources = tmp.path() / "resources";
  const fs::path dev = tmp.path() / "apps" / "shell" / ".." / ".." / "receiver-web";
  fs::create_directories(resources / "receiver-web");
  // The dev path goes through apps/shell before its .. parts, so this folder has to exist for the
  // path to resolve on disk.
  fs::create_directories(tmp.path() / "apps" / "shell");
  fs::create_directories(tmp.path() / "receiver-web");

  AppHandle app;
  app.resource_dir = [&]() -> Result<fs::path> { return resources; };
  app.dev_receiver_web = dev;
  EXPECT_EQ(receiver_web_dir(app), std::nullopt) << "a receiver-web folder without index.html";

  std::ofstream(tmp.path() / "receiver-web" / "index.html") << "dev";
  // Paths compare part by part, not by what they point at, so this would fail if the result were
  // normalised.
  EXPECT_EQ(receiver_web_dir(app), dev) << "the development tree's, its .. parts as they are";

  // A link to a folder counts; so does a folder named index.html.
  fs::create_directories(tmp.path() / "elsewhere");
  std::ofstream(tmp.path() / "elsewhere" / "page.html") << "x";
  fs::create_symlink(tmp.path() / "elsewhere" / "page.html", resources / "receiver-web" / "index.html");
  EXPECT_EQ(receiver_web_dir(app), resources / "receiver-web");
  // The old entry has to go first, as create_symlink throws when the name is already taken.
  fs::remove(resources / "receiver-web" / "index.html");
  fs::create_symlink(tmp.path() / "missing", resources / "receiver-web" / "index.html");
  EXPECT_EQ(receiver_web_dir(app), dev) << "a dangling link is no entry";
  fs::remove(resources / "receiver-web" / "index.html");
  fs::create_directories(resources / "receiver-web" / "index.html");
  // Existence alone decides, not the kind of entry.
  EXPECT_EQ(receiver_web_dir(app), resources / "receiver-web");

  app.resource_dir = []() -> Result<fs::path> { return fail("no executable path"); };
  EXPECT_EQ(receiver_web_dir(app), dev) << "no resource folder: the development tree is tried";
  // Removes the last index.html in reach, so neither candidate is left for the checks below.
  fs::remove(tmp.path() / "receiver-web" / "index.html");
  EXPECT_EQ(receiver_web_dir(app), std::nullopt);

  // With no page folder found, environment still succeeds; the absence shows both in its own field
  // and in the default LAN mode's static_dir.
  auto env = environment(app, [] { return Result<media::Environment>(media::Environment{}); });
  ASSERT_TRUE(env);
  EXPECT_EQ(env->receiver_web_dir, std::nullopt);
  // std::get throws for another alternative, so this also requires the default mode to be LAN.
  EXPECT_EQ(std::get<session::LanMode>(env->default_config.mode).static_dir, std::nullopt);
  const std::string text = json::to_json(*env);
  EXPECT_NE(text.find(R"("static_dir":null)"), std::string::npos);
  // Besides the null value, this fixes receiver_web_dir as the last field of the JSON.
  EXPECT_TRUE(text.ends_with(R"("receiver_web_dir":null})")) << text;
}

}  // namespace
}  // namespace lumora::desktop
