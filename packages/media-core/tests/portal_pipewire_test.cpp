// A negotiated capture feeding the PipeWire video source: the scripted portal hands out a
// connection to a private PipeWire that carries a test node, and this process, which has no other
// way to reach that PipeWire, reads the node through the descriptor alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture_pipeline.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/portal.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/testing/process.hpp"
#include "scripted_portal.hpp"

namespace lumora::media::portal {
namespace {

namespace lt = lumora::testing;
using namespace std::chrono_literals;

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new testing::PrivateBus);

// The id of the node named `name`, once the session manager has it. The producer's start-up
// (GStreamer's registry, PipeWire's connection) takes many seconds on a loaded machine.
std::optional<std::uint64_t> node_named(const lt::PipeWireServer& server, const std::string& name) {
  lt::ProcessOptions o;
  o.env = server.env();
  o.capture_stdout = true;
  std::optional<std::uint64_t> id;
  lt::wait_until(
      [&] {
        auto dump = json::parse(lt::run({"pw-dump"}, o).out);
        if (!dump || !dump->as_array()) return false;
        for (const auto& item : *dump->as_array()) {
          const auto* object = item.as_object();
          const auto* info = object ? object->find("info") : nullptr;
          const auto* props = info && info->as_object() ? info->as_object()->find("props") : nullptr;
          const auto* node_name =
              props && props->as_object() ? props->as_object()->find("node.name") : nullptr;
          if (node_name && node_name->as_string() && *node_name->as_string() == name) {
            id = *object->find("id")->as_uint();
            return true;
          }
        }
        return false;
      },
      40s);
  return id;
}

TEST(PortalPipeWire, ANegotiatedCaptureFeedsThePipeWireSource) {
  lt::PipeWireServer server;
  lt::ProcessOptions quiet;
  quiet.env = server.env();
  quiet.quiet = true;
  lt::Process producer({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                        "video/x-raw,format=BGRx,width=320,height=240,framerate=15/1", "!", "pipewiresink",
                        "mode=provide", "client-name=lumora-portal-producer"},
                       quiet);
  auto node = node_named(server, "lumora-portal-producer");
  ASSERT_TRUE(node);

  testing::Portal portal(
      fmt::format(
          R"({{"Start": {{"streams": [[{}, {{"size": [320, 240]}}]]}}, "OpenPipeWireRemote": {{"fd": "pipewire"}}}})",
          *node),
      {{"XDG_RUNTIME_DIR", server.runtime_dir().string()}});
  lt::TempDir no_pipewire;
  setenv("XDG_RUNTIME_DIR", no_pipewire.path().c_str(), 1);
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  unsetenv("PIPEWIRE_REMOTE");
  setenv("LUMORA_PIPEWIRE_SHM", "1", 1);
  ASSERT_TRUE(init());

  auto capture = negotiate(false, false, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().to_string();
  const int fd = capture->remote_fd.get();
  ASSERT_GE(fd, 0);
  auto bin = capture::build_video_source(capture->source, false);
  ASSERT_TRUE(bin) << bin.error().to_string();
  bin->elements.push_back(ElementRef::share(gst_element_factory_make("videoconvert", nullptr)));
  auto got = capture::testing::run_source(*bin);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->width, 320);
  EXPECT_EQ(got->height, 240);

  // The pipeline is gone, the descriptor still belongs to the capture, which closes it.
  bin = fail("released");
  EXPECT_TRUE(std::filesystem::exists("/proc/self/fd/" + std::to_string(fd)));
  capture = fail("released");
  EXPECT_FALSE(std::filesystem::exists("/proc/self/fd/" + std::to_string(fd)));
}

}  // namespace
}  // namespace lumora::media::portal
