// System sound and input devices from a PulseAudio server the test starts itself (null sink
// "nul" and null source "mic"). The device monitor stays connected to the first server it met,
// so each suite runs in a process of its own (see capture.cmake).

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_pipeline.hpp"
#include "lumora/media/init.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::media::capture {
namespace {

// The variables change for the whole process and are not put back, so each test has to call this
// before it first asks for devices.
void use_pulse_server(const std::string& address, const std::filesystem::path& runtime_dir) {
  setenv("PULSE_SERVER", address.c_str(), 1);
  // No PipeWire daemon can be found there, so only PulseAudio answers the device monitor.
  setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  unsetenv("PIPEWIRE_RUNTIME_DIR");
}

// One server serves the whole suite through the static pointer, while the environment is set again
// for each test. SetUpTestSuite calls init() before the address is known; SetUp supplies it before
// a test body lists or opens a device.
class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pulse_ = new lumora::testing::PulseServer();
    ASSERT_TRUE(init());
  }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override { use_pulse_server(pulse_->server_address(), pulse_->runtime_dir()); }
  static lumora::testing::PulseServer* pulse_;
};
lumora::testing::PulseServer* PulseCapture::pulse_ = nullptr;

// The comparison covers the whole list, so an extra device, another order or a changed field fails
// it. The last field marks the monitor as loopback, which puts it ahead of the input.
TEST_F(PulseCapture, DeviceListPutsTheMonitorFirst) {
  auto devices = list_audio_sources();
  ASSERT_TRUE(devices) << devices.error().to_string();
  EXPECT_EQ(*devices,
            (std::vector<AudioDevice>{{"Monitor of Null Output", "Monitor of Null Output", "unknown", true},
                                      {"Null Input", "Null Input", "unknown", false}}));
}

TEST_F(PulseCapture, SystemSoundIsTheMonitorAndDeliversSound) {
  auto bin = build_audio_source(AudioSource::System{});
  ASSERT_TRUE(bin) << bin.error().to_string();
  ASSERT_TRUE(*bin);
  EXPECT_EQ((*bin)->description, "Monitor of Null Output (pulsesrc)");
  // Building the source proves little about the server; running it shows that the monitor can be
  // opened and yields data.
  auto got = testing::run_source(**bin);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_GT(got->bytes, 0u);
  EXPECT_NE(got->caps.find("audio/x-raw"), std::string::npos);
}

TEST_F(PulseCapture, DeviceByIdOrError) {
  auto mic = build_audio_source(AudioSource::Device{"Null Input"});
  ASSERT_TRUE(mic) << mic.error().to_string();
  EXPECT_EQ((*mic)->description, "Null Input (pulsesrc)");
  auto got = testing::run_source(**mic);
  ASSERT_TRUE(got) << got.error().to_string();

  auto missing = build_audio_device("nul");  // a sink's name is no input device
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "аудиоустройство «nul» не найдено; список — list_audio_sources()");
}

// This server has a source but no sink, hence no monitor to list. System sound then has to fall
// back to PulseAudio's own name for the default monitor.
TEST(PulseWithoutLoopback, SystemSoundUsesTheDefaultMonitor) {
  lumora::testing::TempDir dir;
  lumora::testing::ProcessOptions o;
  // Both directories point into the temporary one, so the server keeps its socket and settings
  // away from the user's session.
  o.env["XDG_RUNTIME_DIR"] = dir.path().string();
  o.env["HOME"] = dir.path().string();
  o.quiet = true;
  // The -n option skips the default start-up script, which leaves just the two modules loaded
  // here. `server` is declared after `dir` and is therefore destroyed while the directory still
  // exists.
  lumora::testing::Process server(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
       "--load=module-native-protocol-unix", "--load=module-null-source source_name=mic"},
      o);
  auto socket = dir.path() / "pulse" / "native";
  // The process starts in the background; its socket file is the sign that clients can connect.
  ASSERT_TRUE(
      lumora::testing::wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(15)));
  use_pulse_server("unix:" + socket.string(), dir.path());
  ASSERT_TRUE(init());

  auto devices = list_audio_sources();
  ASSERT_TRUE(devices) << devices.error().to_string();
  EXPECT_EQ(*devices, (std::vector<AudioDevice>{{"Null Input", "Null Input", "unknown", false}}));
  auto bin = build_audio_source(AudioSource::System{});
  ASSERT_TRUE(bin) << bin.error().to_string();
  EXPECT_EQ((*bin)->description, "pulsesrc @DEFAULT_MONITOR@ (монитор вывода)");
  gchar* device = nullptr;
  g_object_get((*bin)->elements.at(0).get(), "device", &device, nullptr);
  EXPECT_EQ(take_string(device), "@DEFAULT_MONITOR@");
}

// The address names a socket that does not exist. Listing succeeds with no devices, and system
// sound still builds because the element is created here without being started. A named device, by
// contrast, must be found in the list, so it gives an error.
TEST(NoSoundServer, EmptyListNotAFailure) {
  lumora::testing::TempDir dir;
  use_pulse_server("unix:" + (dir.path() / "none").string(), dir.path());
  ASSERT_TRUE(init());
  auto devices = list_audio_sources();
  ASSERT_TRUE(devices) << devices.error().to_string();
  EXPECT_TRUE(devices->empty());
  auto bin = build_audio_source(AudioSource::System{});
  ASSERT_TRUE(bin) << bin.error().to_string();
  EXPECT_EQ((*bin)->description, "pulsesrc @DEFAULT_MONITOR@ (монитор вывода)");
  EXPECT_EQ(build_audio_device("Null Input").error().to_string(),
            "аудиоустройство «Null Input» не найдено; список — list_audio_sources()");
}

}  // namespace
}  // namespace lumora::media::capture
