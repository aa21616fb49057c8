// PipeWire capture against a private PipeWire + WirePlumber + pipewire-pulse that the test starts:
// a video node provided by another process, the device list through both device providers, and
// the sound of one application (through pipewire-pulse and natively).

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_pipeline.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/subprocess.hpp"
#include "lumora/media/appaudio.hpp"
#include "lumora/media/init.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::media::capture {
namespace {

namespace lt = lumora::testing;

class PipeWireCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    server_ = new lt::PipeWireServer();
    for (const auto& [k, v] : server_->env()) setenv(k.c_str(), v.c_str(), 1);
    ASSERT_TRUE(init());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static lt::ProcessOptions child_options() {
    lt::ProcessOptions o;
    o.env = server_->env();
    o.quiet = true;
    return o;
  }

  static json::Array dump() {
    auto out = run_program("pw-dump", {});
    if (!out || out->exit_code != 0) return {};
    auto v = json::parse(out->out);
    return v && v->as_array() ? *v->as_array() : json::Array{};
  }

  static const json::Object* props(const json::Value& item) {
    const json::Object* o = item.as_object();
    const json::Value* info = o ? o->find("info") : nullptr;
    const json::Value* p = info && info->as_object() ? info->as_object()->find("props") : nullptr;
    return p ? p->as_object() : nullptr;
  }

  // The id of the node whose property `key` is `value` (text), once it exists; the producer's
  // start-up takes many seconds on a loaded machine.
  static std::optional<std::uint64_t> wait_for_node(const std::string& key, const std::string& value) {
    std::optional<std::uint64_t> id;
    lt::wait_until(
        [&] {
          for (const auto& item : dump()) {
            const json::Object* p = props(item);
            if (!p) continue;
            const json::Value* v = p->find(key);
            if (v && v->as_string() && *v->as_string() == value) {
              id = *item.as_object()->find("id")->as_uint();
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(40));
    return id;
  }

  // Another process offering a 320x240 BGRx picture as a PipeWire node; a node offered this way
  // serves one consumer only, so each capture gets its own.
  static lt::Process video_producer(const std::string& name) {
    return lt::Process({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                        "video/x-raw,format=BGRx,width=320,height=240,framerate=15/1", "!", "pipewiresink",
                        "mode=provide", "client-name=" + name},
                       child_options());
  }

  static lt::PipeWireServer* server_;
};
lt::PipeWireServer* PipeWireCapture::server_ = nullptr;

TEST_F(PipeWireCapture, ReadsANodeInSharedMemory) {
  setenv("LUMORA_PIPEWIRE_SHM", "1", 1);
  auto producer = video_producer("lumora-shm-producer");
  auto node = wait_for_node("node.name", "lumora-shm-producer");
  ASSERT_TRUE(node);
  auto bin = build_video_source(CaptureSource::PipeWire{static_cast<std::uint32_t>(*node), -1}, false);
  unsetenv("LUMORA_PIPEWIRE_SHM");
  ASSERT_TRUE(bin) << bin.error().to_string();
  EXPECT_EQ(bin->description, fmt::format("pipewiresrc node={}", *node));
  // The sender's conversion stage follows the source; pipewiresrc cannot link without one.
  bin->elements.push_back(ElementRef::share(gst_element_factory_make("videoconvert", nullptr)));
  auto got = testing::run_source(*bin);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->width, 320);
  EXPECT_EQ(got->height, 240);
}

TEST_F(PipeWireCapture, ReadsANodeThroughTheGlBridge) {
  lt::Xvfb x(320, 240);
  setenv("DISPLAY", x.display().c_str(), 1);
  auto producer = video_producer("lumora-gl-producer");
  auto node = wait_for_node("node.name", "lumora-gl-producer");
  ASSERT_TRUE(node);
  auto bin = build_video_source(CaptureSource::PipeWire{static_cast<std::uint32_t>(*node), -1}, false);
  ASSERT_TRUE(bin) << bin.error().to_string();
  ASSERT_EQ(bin->elements.size(), 5u);
#if defined(__SANITIZE_ADDRESS__)
  // Mesa's software renderer allocates so much that, with AddressSanitizer unwinding every
  // allocation fully, one frame takes minutes; the release build runs this capture.
  GTEST_SKIP() << "GL capture is not run under AddressSanitizer";
#endif
  auto got = testing::run_source(*bin);
  unsetenv("DISPLAY");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->width, 320);
  EXPECT_EQ(got->height, 240);
  EXPECT_NE(got->caps.find("format=(string)NV12"), std::string::npos) << got->caps;
}

TEST_F(PipeWireCapture, DevicesOfBothProvidersListedOnceAndFoundByTheirIds) {
  // The device monitor is started before the devices exist: it has to follow them as they come.
  ASSERT_TRUE(list_audio_sources());
  lt::ProcessOptions o = child_options();
  ASSERT_EQ(lt::run({"pactl", "load-module", "module-null-sink", "sink_name=nul"}, o).status, 0);
  ASSERT_TRUE(wait_for_node("node.name", "nul"));
  ASSERT_EQ(
      lt::run({"pactl", "load-module", "module-remap-source", "source_name=mic", "master=nul.monitor"}, o)
          .status,
      0);
  ASSERT_TRUE(wait_for_node("node.name", "mic"));

  std::vector<AudioDevice> devices;
  ASSERT_TRUE(lt::wait_until(
      [&] {
        auto d = list_audio_sources();
        if (d) devices = *d;
        return d &&
               std::count_if(d->begin(), d->end(), [](const AudioDevice& x) { return x.id == "nul"; }) == 1;
      },
      std::chrono::seconds(10)));
  // PipeWire's and PulseAudio's providers both report "mic": one entry is left.
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.id == "mic"; }),
            1);
  auto first_other =
      std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return !d.is_loopback; });
  EXPECT_TRUE(std::all_of(first_other, devices.end(), [](const AudioDevice& d) { return !d.is_loopback; }));
  auto nul = std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.id == "nul"; });
  ASSERT_NE(nul, devices.end());
  EXPECT_TRUE(nul->is_loopback);

  auto mic = std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.id == "mic"; });
  ASSERT_NE(mic, devices.end());
  for (const std::string& id : {mic->id, mic->name}) {
    auto bin = build_audio_device(id);
    ASSERT_TRUE(bin) << id << ": " << bin.error().to_string();
    EXPECT_EQ(bin->description.rfind(mic->name + " (", 0), 0u) << bin->description;
    bin->elements.push_back(ElementRef::share(gst_element_factory_make("audioconvert", nullptr)));
    auto got = testing::run_source(*bin);
    EXPECT_TRUE(got) << id << ": " << got.error().to_string();
  }
  auto system = build_audio_source(AudioSource::System{});
  ASSERT_TRUE(system) << system.error().to_string();
  EXPECT_EQ((*system)->description.rfind(devices.front().name + " (", 0), 0u) << (*system)->description;
}

TEST_F(PipeWireCapture, ApplicationSound) {
  // Nothing plays yet: the process list answers.
  log::set_filter(*log::Filter::parse("debug"));
  {
    log::Capture logs;
    auto apps = appaudio::list_audio_apps();
    EXPECT_TRUE(logs.contains("PipeWire не сообщил играющих приложений"));
    EXPECT_FALSE(apps.empty());
    EXPECT_TRUE(
        std::none_of(apps.begin(), apps.end(), [](const appaudio::AudioApp& a) { return a.playing; }));
  }
  log::set_filter(log::Filter::default_filter());

  lt::Process through_pulse({"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "!", "pulsesink",
                             "client-name=lumora-pulse-player"},
                            child_options());
  lt::Process native({"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "!", "pipewiresink"},
                     child_options());

  std::vector<appaudio::AudioApp> apps;
  auto find = [&](int pid) {
    return std::find_if(apps.begin(), apps.end(),
                        [&](const appaudio::AudioApp& a) { return a.pid == unsigned(pid) && a.playing; });
  };
  ASSERT_TRUE(lt::wait_until(
      [&] {
        apps = appaudio::list_audio_apps();
        return find(through_pulse.pid()) != apps.end() && find(native.pid()) != apps.end();
      },
      std::chrono::seconds(10)));
  // A player may replace its stream while it starts up, so both views are read again until they
  // agree on one stream.
  for (int pid : {through_pulse.pid(), native.pid()}) {
    std::string last;
    EXPECT_TRUE(lt::wait_until(
        [&] {
          auto stream = appaudio::pipewire_stream_for(static_cast<std::uint32_t>(pid));
          apps = appaudio::list_audio_apps();
          auto app = find(pid);
          if (!stream || !*stream || app == apps.end() || !app->stream_id) {
            last = stream ? "no stream for the pid" : stream.error().to_string();
            return false;
          }
          last = **stream + " vs " + *app->stream_id;
          return **stream == *app->stream_id;
        },
        std::chrono::seconds(5)))
        << last;
  }
  EXPECT_EQ(find(through_pulse.pid())->name, "lumora-pulse-player");
  EXPECT_TRUE(find(through_pulse.pid())->description);  // the media name, which the player may still change

  auto pid = static_cast<std::uint32_t>(through_pulse.pid());
  auto bin = build_audio_source(AudioSource::Process{pid, true});
  ASSERT_TRUE(bin) << bin.error().to_string();
  EXPECT_EQ((*bin)->description,
            fmt::format("pipewiresrc target-object={} (pid {})", *find(pid)->stream_id, pid));
  gchar* target = nullptr;
  g_object_get((*bin)->elements.at(0).get(), "target-object", &target, nullptr);
  EXPECT_EQ(take_string(target), *find(pid)->stream_id);
  (*bin)->elements.push_back(ElementRef::share(gst_element_factory_make("audioconvert", nullptr)));
  auto got = testing::run_source(**bin);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_GT(got->bytes, 0u);

  lt::Process quiet({"sleep", "30"}, child_options());
  auto silent = build_audio_source(AudioSource::Process{static_cast<std::uint32_t>(quiet.pid()), true});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(),
            fmt::format(
                "приложение с pid {} сейчас не выдаёт звук (нет узла PipeWire); начните воспроизведение или "
                "выберите системный звук",
                quiet.pid()));
}

}  // namespace
}  // namespace lumora::media::capture
