// The screen-cast negotiation and the PipeWire capture against a real portal: sway headless,
// xdg-desktop-portal with its wlr backend, PipeWire (lumora::testing::PortalStack). The scripted
// portal of portal_test.cpp covers the error paths a real portal cannot be made to take; here the
// answers, the node and the frames are the real portal's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "capture_pipeline.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/element.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/portal.hpp"
#include "lumora/testing/portal_stack.hpp"

namespace lumora::media::portal {
namespace {

namespace lt = lumora::testing;
using namespace std::chrono_literals;

bool fd_open(int fd) { return fd >= 0 && std::filesystem::exists("/proc/self/fd/" + std::to_string(fd)); }

bool is_uuid(const std::optional<std::string>& token) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return token && std::regex_match(*token, uuid);
}

class RealPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lt::PortalStack::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(init());
    if (!gst::factory_exists("pipewiresrc")) GTEST_SKIP() << "pipewiresrc is missing (gstreamer1.0-pipewire)";
#if defined(__SANITIZE_ADDRESS__)
    // Without a GPU the GL bridge runs on Mesa's llvmpipe, which registers the unwind tables of the
    // code it compiles with libgcc under a lock that the sanitizer stage's full unwind of every
    // allocation takes again, and hangs. Under the sanitizers the node is read without the bridge.
    ::setenv("LUMORA_PIPEWIRE_SHM", "1", 1);
#endif
    stack_.emplace(root_.path());
    RecordProperty("stack_start_ms", std::to_string(stack_->start_time().count()));
    for (const auto& [key, value] : stack_->client_env()) ::setenv(key.c_str(), value.c_str(), 1);
  }
  void TearDown() override {
    if (!stack_) return;
    const auto runtime = stack_->runtime_dir();
    stack_.reset();
    EXPECT_EQ(lt::PortalStack::processes_of(runtime), std::vector<int>{}) << "left running";
  }

  lt::TempDir root_;
  std::optional<lt::PortalStack> stack_;
};

TEST_F(RealPortal, TheChosenMonitorIsANodeTheEngineReads) {
  const auto asked = std::chrono::steady_clock::now();
  auto capture = negotiate(false, false, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().to_string() << stack_->logs();
  EXPECT_EQ(stack_->chooser_runs(), 1);
  const auto& node = std::get<CaptureSource::PipeWire>(capture->source.value);
  const int fd = capture->remote_fd.get();
  EXPECT_EQ(node.fd, fd);
  ASSERT_TRUE(fd_open(fd));
  EXPECT_EQ(capture->size, (std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>{640, 360}));
  EXPECT_TRUE(is_uuid(capture->restore_token)) << capture->restore_token.value_or("(none)");
  EXPECT_EQ(capture->debug().find(*capture->restore_token), std::string::npos);

  // The engine's own PipeWire source, reading over the portal's descriptor only.
  auto bin = capture::build_video_source(capture->source, false);
  ASSERT_TRUE(bin) << bin.error().to_string();
  bin->elements.push_back(ElementRef::share(gst_element_factory_make("videoconvert", nullptr)));
  auto got = capture::testing::run_source(*bin, 10, 15s);
  ASSERT_TRUE(got) << got.error().to_string() << stack_->logs();
  RecordProperty("negotiation_to_tenth_frame_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked)
                                    .count()));
  EXPECT_EQ(got->width, 640);
  EXPECT_EQ(got->height, 360);
  EXPECT_EQ(got->samples, 10);

  bin = fail("released");
  capture = fail("released");
  EXPECT_FALSE(fd_open(fd));
}

// What the portal does with the token it is given: its own one skips the chooser, one it does not
// know is a question like no token at all and brings a new token, and one that is not a token at
// all is refused by SelectSources, which ends the negotiation with nothing to release.
TEST_F(RealPortal, RestoreTokensAsThePortalTakesThem) {
  const std::string unknown = "0a5e4b8c-1d2f-4e6a-9b7c-3d2e1f0a9b8c";
  auto first = negotiate(false, false, unknown);
  ASSERT_TRUE(first) << first.error().to_string() << stack_->logs();
  EXPECT_EQ(stack_->chooser_runs(), 1);
  ASSERT_TRUE(is_uuid(first->restore_token));
  EXPECT_NE(*first->restore_token, unknown);

  auto second = negotiate(false, false, first->restore_token);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(stack_->chooser_runs(), 1) << "the token spared the question";
  EXPECT_TRUE(is_uuid(second->restore_token));

  auto refused = negotiate(false, false, "no-such-token");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("portal select_sources: "))
      << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find("org.freedesktop.portal.Error.InvalidArgument"),
            std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(stack_->chooser_runs(), 1);
}

// The user closes the chooser without a pick. This portal asks while it selects the sources, not
// when it starts the cast, so its refusal is SelectSources' answer, reported as such; there is no
// token, and the next negotiation (a window with the pointer drawn in) asks again.
TEST_F(RealPortal, AClosedChooserRefusesTheSourceSelection) {
  stack_->answer_chooser_with("");
  auto cancelled = negotiate(false, false, std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(),
            "portal select_sources отклонён: request cancelled by the user (response 1)");
  EXPECT_EQ(stack_->chooser_runs(), 1);

  stack_->answer_chooser_with("HEADLESS-1");
  auto chosen = negotiate(true, true, std::nullopt);
  ASSERT_TRUE(chosen) << chosen.error().to_string() << stack_->logs();
  EXPECT_EQ(stack_->chooser_runs(), 2);
  EXPECT_TRUE(is_uuid(chosen->restore_token));
}

}  // namespace
}  // namespace lumora::media::portal
