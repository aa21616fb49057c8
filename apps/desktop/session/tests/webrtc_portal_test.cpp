// The settings step of a stream on a Wayland desktop, through the media engine's own portal client
// against a scripted desktop portal (portal_mock.py of the media engine) on a private session bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumora/session/portal_token.hpp"
#include "runtime.hpp"
#include "scripted_portal.hpp"
#include "support.hpp"

namespace lumora::session {
namespace {

using media::portal::testing::Portal;
using test::block_on;

// Registered while statics are initialised, so the bus environment exists before the test runner
// starts. GoogleTest takes ownership of the object, so the pointer must not be deleted here.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new media::portal::testing::PrivateBus);

class WebrtcPortalTest : public ::testing::Test {
 protected:
  // Both variables are set before the runtime is built, so whatever it reads from the environment
  // already points at the test's own directory and display.
  WebrtcPortalTest() {
    ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    build({});
  }
  void build(RestoreTokens tokens) {
    rt_ = std::make_unique<Runtime>(Runtime::Init{.config = SessionConfig::defaults(),
                                                  .url = "ws://127.0.0.1:8443/ws",
                                                  .status = status_,
                                                  .events = events_,
                                                  .media = media_engine(),
                                                  .restore_tokens = std::move(tokens)});
  }
  ~WebrtcPortalTest() override {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_STATE_HOME");
  }

  // Declared first and therefore destroyed last: the directory outlives the runtime that may still
  // use it.
  testing::TempDir state_;
  std::shared_ptr<SharedStatus> status_ = std::make_shared<SharedStatus>();
  SharedChannel<SessionEvent> events_ = make_channel<SessionEvent>();
  std::unique_ptr<Runtime> rt_;
};

TEST_F(WebrtcPortalTest, TheUsersChoiceBecomesThePipeWireSourceAndItsTokenIsSaved) {
  Portal portal(R"({"Start": {"streams": [[42, {"size": [640, 360]}]], "restore_token": "screen-2"}})");
  // The token must be on disk before the load below, because the runtime receives its tokens
  // through the constructor. The flag false selects the screen token.
  portal_token::save(false, "screen-1");
  build({.screen = portal_token::load(false), .window = std::nullopt});

  auto resolved = block_on(rt_->resolve_stream_config());
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_TRUE(resolved->capture);
  const int fd = resolved->capture->remote_fd.get();
  EXPECT_GE(fd, 0);
  // The configuration carries the bare descriptor number, while the capture beside it owns the
  // descriptor. Node 42 is the stream id scripted in the portal's Start answer.
  EXPECT_EQ(resolved->config.video, (media::CaptureSource::PipeWire{.node_id = 42, .fd = fd}));
  EXPECT_EQ(rt_->restore_tokens().screen, "screen-2");
  EXPECT_EQ(portal_token::load(false), "screen-2");

  bool sent_token = false;
  for (const auto& call : portal.calls())
    if (call.method == "SelectSources")
      sent_token = call.params.find("'restore_token': <'screen-1'>") != std::string::npos;
  EXPECT_TRUE(sent_token) << "the saved screen token went to the portal";
}

TEST_F(WebrtcPortalTest, ACancelledDialogLeavesNoStream) {
  Portal portal(R"({"Start": {"response": 1}})");
  block_on(rt_->start_stream());
  // Response 1 from the scripted portal ends the start before a stream is stored, and the fresh
  // state directory stays without a token.
  EXPECT_FALSE(rt_->webrtc()) << "neither a sender nor a capture is kept";
  EXPECT_EQ(
      status_->snapshot().last_error,
      "capture source: пользователь отменил выбор источника: request cancelled by the user (response 1)");
  EXPECT_EQ(portal_token::load(false), std::nullopt);
}

}  // namespace
}  // namespace lumora::session
