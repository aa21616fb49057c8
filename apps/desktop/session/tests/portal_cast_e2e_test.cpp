// Casting the monitor that a real desktop portal hands out (lumora::testing::PortalStack: sway
// headless, xdg-desktop-portal with its wlr backend, PipeWire), from a session with the real media
// engine to receivers on a host of their own (ReceiverHost): GStreamer's webrtcbin behind
// webrtc_receiver.py, and the es-stream receiver ess1_receiver.py, whose stream openh264dec decodes.
// The portal's chooser logs each time it is asked: that is how these tests see what the saved
// restore token spared.
#include <gtest/gtest.h>

#include <regex>

#include "browser_receiver.hpp"
#include "lumora/session/portal_token.hpp"
#include "lumora/session/session.hpp"
#include "lumora/testing/portal_stack.hpp"
#include "support.hpp"

namespace lumora::session {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using test::decoded_frames;
using test::is_event;
using test::is_type;
using test::JsonLines;
using test::number;
using test::object;
using test::text;
using testing::PortalStack;

bool is_uuid(const std::optional<std::string>& token) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return token && std::regex_match(*token, uuid);
}

class PortalCast : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PortalStack::unavailable()) GTEST_SKIP() << *why;
    host_.emplace();
    ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
    start_stack();
  }
  void TearDown() override {
    stop_stack();
    ::unsetenv("XDG_STATE_HOME");
  }

  // The desktop starts again with the same data folder: the portal keeps what it was told.
  void start_stack() {
    stack_.emplace(stack_root_.path());
    RecordProperty("stack_start_ms", std::to_string(stack_->start_time().count()));
    for (const auto& [key, value] : stack_->client_env()) ::setenv(key.c_str(), value.c_str(), 1);
  }
  void stop_stack() {
    if (!stack_) return;
    const auto runtime = stack_->runtime_dir();
    stack_.reset();
    EXPECT_EQ(PortalStack::processes_of(runtime), std::vector<int>{}) << "left running";
  }

  // A session casting the screen (the portal's monitor) with the test tone, registered in its room.
  struct Cast {
    Session session;
    Receiver<SessionEvent> events;
    std::string url;
    std::string room;
  };
  std::optional<Cast> start() {
    SessionConfig config = SessionConfig::defaults();
    config.mode = LanMode{.port = 0, .tls = false};
    config.device_name = "Desk";
    config.stream.video = media::CaptureSource::Screen{};
    config.stream.audio = media::AudioSource::Test{};
    config.stream.width = 640;
    config.stream.height = 360;
    config.stream.fps = 15;
    config.stream.bitrate_kbps = 800;
    config.es_stream_port = 0;
    config.es_stream_tls = false;
    auto started = block_on(Session::start(std::move(config)));
    if (!started) {
      ADD_FAILURE() << started.error().to_string();
      return std::nullopt;
    }
    Cast cast{std::move(started->object), std::move(started->events), {}, {}};
    while (auto e = test::next_event(cast.events, 10s))
      if (std::holds_alternative<event::Registered>(*e)) break;
    const Status status = cast.session.status();
    if (!status.room || status.ws_urls.empty()) {
      ADD_FAILURE() << "the session did not register";
      return std::nullopt;
    }
    cast.url = status.ws_urls[0];
    cast.room = *status.room;
    return cast;
  }
  static void stop(Cast& cast) {
    block_on(Session::stop(std::move(cast.session)));
    test::events_until_stopped(cast.events);
  }

  // A cast of the monitor over WebRTC: the pictures webrtcbin decoded.
  double webrtc_cast() {
    auto cast = start();
    if (!cast) return -1;
    JsonLines tv("receiver", host_->inside({"/usr/bin/python3", LUMORA_WEBRTC_RECEIVER, "--url", cast->url,
                                            "--room", cast->room}));
    auto decoded =
        tv.until([](const auto& o) { return is_event(o, "stats") && number(o, "video") >= 30; }, 30s);
    if (!decoded) ADD_FAILURE() << tv.transcript() << stack_->logs();
    stop(*cast);
    return decoded ? number(object(*decoded), "video") : -1;
  }

  // A cast of the monitor over the es-stream: the frames the receiver read and a decoder decoded
  // of them, or the session's error when it refused to start the stream.
  struct EsResult {
    int received = 0;
    int decoded = -1;
    std::string error;
  };
  EsResult es_cast() {
    EsResult result;
    auto cast = start();
    if (!cast) return result;
    const auto h264 = state_.path() / ("cast" + std::to_string(++casts_) + ".h264");
    JsonLines tv("receiver",
                 host_->inside({"/usr/bin/python3", LUMORA_ESS1_RECEIVER, "--signaling", cast->url, "--room",
                                cast->room, "--frames", "20", "--h264", h264.string()}));
    // The receiver ends by itself after its frames; a stream that never starts shows as the
    // session's error instead.
    const auto end = std::chrono::steady_clock::now() + 30s;
    bool finished = false;
    while (!finished && result.error.empty() && std::chrono::steady_clock::now() < end) {
      if (auto line = tv.next(100ms)) {
        const json::Object& o = object(*line);
        if (is_event(o, "frame") && number(o, "track") == 0) ++result.received;
        finished = is_event(o, "done") || is_event(o, "error");
      }
      while (auto e = test::next_event(cast->events, 0ms))
        if (const auto* error = std::get_if<event::Error>(&*e)) result.error = error->message;
    }
    if (result.error.empty()) {
      if (tv.wait_for(10s) != 0) ADD_FAILURE() << tv.transcript() << stack_->logs();
      result.decoded = decoded_frames(h264);
    }
    stop(*cast);
    return result;
  }

  testing::TempDir state_;
  testing::TempDir stack_root_;
  std::optional<test::ReceiverHost> host_;
  std::optional<PortalStack> stack_;
  int casts_ = 0;
};

TEST_F(PortalCast, TheChosenMonitorReachesBothReceiversAndIsRestoredAfterARestart) {
  EXPECT_GE(webrtc_cast(), 30);
  EXPECT_EQ(stack_->chooser_runs(), 1);
  const auto token = portal_token::load(false);
  ASSERT_TRUE(is_uuid(token)) << token.value_or("(none)");

  auto es = es_cast();
  EXPECT_EQ(es.error, "");
  EXPECT_EQ(es.received, 20);
  EXPECT_EQ(es.decoded, es.received);
  EXPECT_EQ(stack_->chooser_runs(), 1) << "the saved token spared the question";
  EXPECT_TRUE(is_uuid(portal_token::load(false)));

  stop_stack();
  start_stack();
  es = es_cast();
  EXPECT_EQ(es.error, "");
  EXPECT_EQ(es.decoded, 20);
  EXPECT_EQ(stack_->chooser_runs(), 1) << "the portal kept the choice over its restart";
  EXPECT_EQ(portal_token::load(true), std::nullopt) << "no window was chosen";
}

// A token the portal does not know asks again and is replaced; a forgotten choice asks again; a
// token the portal refuses ends the stream's start with the portal's error and stays saved.
TEST_F(PortalCast, ForgottenUnknownAndRefusedChoices) {
  const std::string unknown = "0a5e4b8c-1d2f-4e6a-9b7c-3d2e1f0a9b8c";
  portal_token::save(false, unknown);
  auto es = es_cast();
  EXPECT_EQ(es.error, "");
  EXPECT_EQ(es.decoded, 20);
  EXPECT_EQ(stack_->chooser_runs(), 1);
  const auto replaced = portal_token::load(false);
  EXPECT_TRUE(is_uuid(replaced) && *replaced != unknown) << replaced.value_or("(none)");

  forget_capture_choice();
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "lumora" / "portal-restore-token"));
  es = es_cast();
  EXPECT_EQ(es.decoded, 20);
  EXPECT_EQ(stack_->chooser_runs(), 2) << "a forgotten choice is asked again";
  EXPECT_TRUE(is_uuid(portal_token::load(false)));

  portal_token::save(false, "no-such-token");
  es = es_cast();
  EXPECT_TRUE(es.error.starts_with("capture source: portal select_sources: ")) << es.error;
  EXPECT_NE(es.error.find("org.freedesktop.portal.Error.InvalidArgument"), std::string::npos) << es.error;
  EXPECT_EQ(es.received, 0);
  EXPECT_EQ(stack_->chooser_runs(), 2);
  EXPECT_EQ(portal_token::load(false), "no-such-token") << "a failed negotiation leaves the saved token";
}

}  // namespace
}  // namespace lumora::session
