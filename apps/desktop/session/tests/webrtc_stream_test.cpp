// The WebRTC stream of a session on scripted senders and a scripted portal: the settings step, the
// start with its fallback and failures, the stop, the sender's events and the loss-driven bitrate.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumora/core/log.hpp"
#include "lumora/session/portal_token.hpp"
#include "runtime_harness.hpp"

namespace lumora::session {
namespace {

using media::webrtc::StreamEvent;
using test::block_on;
using Texts = std::vector<std::string>;

using test::capture;
using test::WatchedFd;

// A message as its type and payload: ids and times differ at every run.
std::string body_text(const protocol::Message& m) {
  // Cutting at the type key drops the ids and times before it but keeps the envelope's closing
  // brace, which is why the expected texts end in two braces. A message without that key would
  // make substr throw.
  std::string text = m.to_json();
  return text.substr(text.find("\"type\""));
}

// The expectations below are worked out from these numbers: 60 is the ceiling for the negotiated
// frame rate, and 8000 is the rate from which the first bitrate step gives 6800.
test::RuntimeHarness::Options options() {
  test::RuntimeHarness::Options o;
  o.config.stream.fps = 60;
  o.config.stream.bitrate_kbps = 8000;
  o.config.stream.stun_server = "stun:10.0.0.1:3478";
  o.config.stream.ice_servers = {protocol::IceServer{.urls = {"stun:configured.test:3478"}}};
  return o;
}

class WebrtcStreamTest : public ::testing::Test {
 protected:
  WebrtcStreamTest() { ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1); }
  ~WebrtcStreamTest() override { ::unsetenv("XDG_STATE_HOME"); }

  // Reading takes the messages out of the harness, so a call returns just what was sent since the
  // previous one. Tests that compare step by step depend on this.
  Texts sent() {
    Texts out;
    for (const auto& m : h_.sent()) out.push_back(body_text(m));
    return out;
  }
  Result<ResolvedStream> resolve() { return block_on(h_.rt->resolve_stream_config()); }
  // A failed start returns nothing to the caller. Tests find it in the status, in the events and
  // in the absence of a stream.
  void start() { block_on(h_.rt->start_stream()); }
  // The newest sender is the last in the list, so call this after a start that built one; on an
  // empty list back() is undefined.
  test::ScriptedWebrtc& running() { return *h_.media->webrtc_senders.back(); }
  // This is the runtime's own configuration, not the resolved copy handed to a sender, so a test
  // can check that resolving leaves it alone.
  const media::StreamConfig& configured() const { return h_.rt->config().stream; }
  // A new runtime on the options as `change` leaves them.
  template <class F>
  void reconfigure(F change) {
    // The change is applied to the fixture's stored options, so edits add up over several calls in
    // one test. A case that needs another value must set it again.
    change(options_);
    h_.rebuild(options_);
  }
  // The receiver's frame-rate limit, as its hello negotiates it; the stream that hello started is
  // stopped and everything it left behind is taken away.
  void negotiate_fps(std::optional<std::uint64_t> receiver_max_fps) {
    h_.feed(
        test::receiver_hello({protocol::Transport::webrtc}, {protocol::VideoCodec::h264}, receiver_max_fps));
    // The stop has to come before the draining, since it produces events and journal entries of
    // its own. After the clearing, index 0 in the sender lists means the next stream the test
    // starts.
    h_.rt->stop_stream("restart");
    h_.sent();
    h_.events();
    h_.media->journal->take();
    h_.media->webrtc_configs.clear();
    h_.media->webrtc_events.clear();
    h_.media->webrtc_senders.clear();
  }
  bool holds_capture() const { return h_.rt->webrtc() && h_.rt->webrtc()->capture; }

  testing::TempDir state_;
  // The harness is constructed from these options, so they must stay declared above it.
  test::RuntimeHarness::Options options_ = options();
  test::RuntimeHarness h_{options_};
};

TEST_F(WebrtcStreamTest, FrameRateFollowsTheReceiversScreen) {
  struct Case {
    std::optional<std::uint64_t> receiver;
    std::uint32_t fps;
  };
  // The result is the smaller of the two rates, and a missing or zero limit means no limit: 50
  // gives 50, while 75 stays at the configured 60. The last case is 4294967326, which would become
  // 30 if it were cut to 32 bits.
  for (const Case& c : {Case{std::nullopt, 60}, Case{0, 60}, Case{50, 50}, Case{60, 60}, Case{75, 60},
                        // Beyond 32 bits it is a very fast screen, not a wrapped-around slow one.
                        Case{(std::uint64_t{1} << 32) + 30, 60}}) {
    SCOPED_TRACE(c.receiver ? std::to_string(*c.receiver) : "none");
    negotiate_fps(c.receiver);
    // The capture begins after the negotiation, so records from the hello and from its short-lived
    // stream don't count towards the expected one.
    log::Capture capture;
    auto resolved = resolve();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->config.fps, c.fps);
    auto records = capture.records();
    // A record is due just when the rate was really lowered. Equal, higher and absent limits leave
    // the log empty.
    if (c.fps == 60) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::info);
      EXPECT_EQ(records[0].message, "частота кадров снижена до частоты экрана приёмника");
      EXPECT_EQ(test::field(records[0], "configured"), "60");
      EXPECT_EQ(test::field(records[0], "receiver"), std::to_string(c.fps));
    }
  }
  EXPECT_EQ(configured().fps, 60u) << "the configuration itself stays";
}

TEST_F(WebrtcStreamTest, TheSignalingServersIceServersReplaceTheConfiguredOnes) {
  const std::vector<protocol::IceServer> mine = configured().ice_servers;
  const std::vector<protocol::IceServer> served = {
      protocol::IceServer{.urls = {"turn:10.0.0.2:3478"}, .username = "u", .credential = "c"}};
  struct Case {
    std::optional<protocol::IceServersPayload> payload;
    std::vector<protocol::IceServer> expected;
  };
  // The order matters, because one runtime serves all three cases and keeps what it was fed. The
  // payload with a policy but no servers must leave the configured list in place, so it has to
  // come before the one that replaces it.
  for (const Case& c :
       {Case{std::nullopt, mine},
        Case{protocol::IceServersPayload{.policy = protocol::IceTransportPolicy::relay}, mine},
        Case{protocol::IceServersPayload{.servers = served}, served}}) {
    if (c.payload) h_.feed(*c.payload);
    auto resolved = resolve();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->config.ice_servers, c.expected);
    // The STUN server is a separate setting, and a served list of ICE servers does not touch it.
    EXPECT_EQ(resolved->config.stun_server, "stun:10.0.0.1:3478");
  }
}

TEST_F(WebrtcStreamTest, OnlyDesktopCaptureOnWaylandAsksThePortal) {
  h_.media->wayland = true;
  // A test source needs no desktop, so even on Wayland it passes through unchanged and without a
  // capture to own.
  reconfigure([](auto& o) { o.config.stream.video = media::CaptureSource::Test{}; });
  auto resolved = resolve();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->config.video, media::CaptureSource::Test{});
  EXPECT_FALSE(resolved->capture);

  // The opposite half: a real screen source, but no Wayland. Together the two halves show that
  // both conditions are needed before the portal is asked.
  h_.media->wayland = false;
  reconfigure([](auto& o) { o.config.stream.video = media::CaptureSource::Screen{}; });
  ASSERT_TRUE(resolve());
  EXPECT_TRUE(h_.media->journal->take().empty());
}

TEST_F(WebrtcStreamTest, ThePortalGetsAndGivesTheRestoreTokenOfItsKind) {
  struct Case {
    const char* name;
    media::CaptureSource source;
    std::optional<std::string> returned;
  };
  for (const Case& c : {Case{"screen, new token", media::CaptureSource::Screen{}, "screen-2"},
                        Case{"window, new token", media::CaptureSource::Window{.handle = 7}, "window-2"},
                        Case{"screen, no token back", media::CaptureSource::Screen{}, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const bool window = std::holds_alternative<media::CaptureSource::Window>(c.source.value);
    // Both tokens are written anew for every case, because the case before may have replaced one
    // on disk. Having both present also shows that the request picks the token of its own kind.
    portal_token::save(false, "screen-1");
    portal_token::save(true, "window-1");
    reconfigure([&](auto& o) {
      o.restore_tokens = {portal_token::load(false), portal_token::load(true)};
      o.config.stream.video = c.source;
      // The cursor setting is tied to the kind of source so that both of its values are seen to
      // reach the portal request.
      o.config.stream.show_cursor = !window;
    });
    h_.media->wayland = true;
    WatchedFd fd;
    // The scripted answer must be queued before resolving. It hands over the write end of the
    // watched pair, with node 57 unless another is given.
    h_.media->portal_results.push_back(capture(fd.write_end, c.returned));
    log::Capture log;

    auto resolved = resolve();
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(h_.media->journal->take(), Texts{window ? "portal window cursor=false token=window-1"
                                                      : "portal screen cursor=true token=screen-1"});
    EXPECT_EQ(resolved->config.video, (media::CaptureSource::PipeWire{.node_id = 57, .fd = fd.write_end}));
    ASSERT_TRUE(resolved->capture);
    // The same number appears in the video source above, but closing is the job of this capture
    // alone.
    EXPECT_EQ(resolved->capture->remote_fd.get(), fd.write_end) << "the caller owns the capture";

    const auto& tokens = h_.rt->restore_tokens();
    const auto& kept = window ? tokens.window : tokens.screen;
    const auto& other = window ? tokens.screen : tokens.window;
    // With no token returned, the one in memory becomes empty as well, although the saved one
    // stays: in the third case memory holds nothing and the disk still holds screen-1.
    EXPECT_EQ(kept, c.returned);
    EXPECT_EQ(other, window ? "screen-1" : "window-1");
    // A token the portal did not renew is forgotten for this session only.
    EXPECT_EQ(portal_token::load(window), c.returned ? *c.returned : (window ? "window-1" : "screen-1"));
    EXPECT_EQ(portal_token::load(!window), window ? "screen-1" : "window-1");

    const std::string text = log.text();
    EXPECT_NE(text.find("wayland portal stream portal=\"PortalCapture(source=PipeWire(node_id=57"),
              std::string::npos)
        << text;
    // The portal description is logged, so this guards against a restore token slipping into that
    // text.
    if (c.returned) {
      EXPECT_EQ(text.find(*c.returned), std::string::npos) << "no token in the log";
    }

    // Dropping the capture must close the descriptor at once, even though the resolved
    // configuration still holds its number.
    resolved->capture.reset();
    EXPECT_TRUE(fd.closed());
  }
}

TEST_F(WebrtcStreamTest, StartingAStream) {
  // A limit of 30 differs from the configured 60, so the build can only show 30 if it was given
  // the resolved settings.
  negotiate_fps(30);
  log::Capture log;
  start();

  EXPECT_EQ(h_.media->journal->take(), (Texts{"webrtc build", "start"}));
  ASSERT_EQ(h_.media->webrtc_configs.size(), 1u);
  EXPECT_EQ(h_.media->webrtc_configs[0].fps, 30u) << "the resolved settings are built";
  ASSERT_TRUE(h_.rt->webrtc());
  ASSERT_TRUE(h_.rt->webrtc_events());
  EXPECT_TRUE(h_.snapshot().streaming);
  EXPECT_EQ(h_.snapshot().connection_state, "new");
  EXPECT_EQ(h_.events(), Texts{R"({"event":"stream-started","encoder":"scripted-h264","hardware":false})"});
  EXPECT_TRUE(
      log.contains("INFO lumora_session: stream started encoder=scripted-h264 hardware=false "
                   "pipeline=\"scripted pipeline\""))
      << log.text();

  // The sender's events reach the run task through the kept receiver.
  h_.media->webrtc_events[0]->send(StreamEvent{StreamEvent::Eos{}});
  // The runtime does not act on the event here. It waits in the receiver until the caller takes it
  // and passes it on.
  EXPECT_TRUE(h_.rt->webrtc_events()->try_recv());

  // A second hello replaces the stream.
  start();
  // The old sender stops before the new one is built, so the two never run together in this
  // journal. Index 0 below still means the first stream, whose channel must now be closed.
  EXPECT_EQ(h_.media->journal->take(), (Texts{"stop", "webrtc build", "start"}));
  EXPECT_TRUE(h_.media->webrtc_events[0]->closed());
  EXPECT_EQ(h_.events(), (Texts{R"({"event":"stream-stopped","reason":"restart"})",
                                R"({"event":"stream-started","encoder":"scripted-h264","hardware":false})"}));
}

TEST_F(WebrtcStreamTest, FailedStartsAreReportedAndLeaveNoStream) {
  const auto process = media::AudioSource::Process{.pid = 4242, .include_tree = true};
  // Context is put in front of the cause, so this error reads "pipewiresrc: нет узла PipeWire"
  // when printed in full, as the fallback message expects.
  const Error capture_error = Error("нет узла PipeWire").context("pipewiresrc");
  const std::string fallback =
      "звук приложения недоступен (pipewiresrc: нет узла PipeWire); включён системный звук";
  const std::string fallback_event = R"({"event":"error","message":")" + fallback + R"("})";
  struct Case {
    const char* name;
    media::AudioSource audio;
    std::vector<Error> build_failures;
    Result<> start = {};
    // The audio sources of the builds, in order.
    std::vector<media::AudioSource> built;
    Texts events;
    std::string last_error;
  };
  // A failed build for process audio is tried once more with system audio, and the reason is
  // reported even if the second build works. Build errors show the whole chain of causes, whereas
  // a start error shows just its outermost context, so "state change failed" is absent from the
  // last case.
  const std::vector<Case> cases = {
      {"application audio falls back to the system's",
       process,
       {capture_error},
       {},
       {process, media::AudioSource::System{}},
       {fallback_event, R"({"event":"stream-started","encoder":"scripted-h264","hardware":false})"},
       fallback},
      {"the fallback fails too",
       process,
       {capture_error, Error("нет кодера H.264")},
       {},
       {process, media::AudioSource::System{}},
       {fallback_event, R"({"event":"error","message":"streamer build: нет кодера H.264"})"},
       "streamer build: нет кодера H.264"},
      {"other sources get no second build",
       media::AudioSource::Test{},
       {Error("элемент x264enc недоступен").context("видео")},
       {},
       {media::AudioSource::Test{}},
       {R"({"event":"error","message":"streamer build: видео: элемент x264enc недоступен"})"},
       "streamer build: видео: элемент x264enc недоступен"},
      {"the sender does not start: its own message only",
       media::AudioSource::None{},
       {},
       unexpected(Error("state change failed").context("pipeline to PLAYING")),
       {media::AudioSource::None{}},
       {R"({"event":"error","message":"streamer start: pipeline to PLAYING"})"},
       "streamer start: pipeline to PLAYING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h_.media->webrtc_configs.clear();
    h_.media->webrtc_events.clear();
    // Each build uses up one queued failure. One entry fails the first build and lets the fallback
    // through; two entries fail both.
    h_.media->webrtc_failures.assign(c.build_failures.begin(), c.build_failures.end());
    h_.media->webrtc_start_result = c.start;
    reconfigure([&](auto& o) { o.config.stream.audio = c.audio; });
    start();
    std::vector<media::AudioSource> built;
    for (const auto& config : h_.media->webrtc_configs) built.push_back(config.audio);
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(h_.events(), c.events);
    // Whether a stream should exist is derived from the last expected event, so a new case must
    // list its events in the order they are emitted.
    const bool streaming = c.events.back().find("stream-started") != std::string::npos;
    EXPECT_EQ(bool(h_.rt->webrtc()), streaming);
    EXPECT_EQ(h_.snapshot().streaming, streaming);
    EXPECT_EQ(h_.snapshot().last_error, c.last_error);
    if (!c.start) {
      EXPECT_TRUE(h_.media->webrtc_events.at(0)->closed())
          << "the sender that did not start is dropped with its events";
    }
    // A case that succeeded leaves a stream running, and its stop event must not leak into the
    // next comparison. Where nothing runs, the stop has no effect.
    h_.rt->stop_stream("restart");
    h_.events();
  }
}

TEST_F(WebrtcStreamTest, APortalFailureIsACaptureSourceFailure) {
  h_.media->wayland = true;
  h_.media->portal_results.push_back(unexpected(
      Error("org.freedesktop.portal.Error.Cancelled").context("пользователь отменил выбор источника")));
  start();
  // The portal is asked before anything is built, so its failure leaves no build behind, and the
  // error is the one event reported.
  EXPECT_TRUE(h_.media->webrtc_configs.empty());
  EXPECT_FALSE(h_.rt->webrtc());
  EXPECT_EQ(h_.snapshot().last_error,
            "capture source: пользователь отменил выбор источника: org.freedesktop.portal.Error.Cancelled");
  EXPECT_EQ(h_.events().size(), 1u);
}

TEST_F(WebrtcStreamTest, TheStreamOwnsItsPortalCaptureWhileItRuns) {
  h_.media->wayland = true;
  // One watched descriptor for each fate of a capture: replaced by a newer stream, released by a
  // stop, and dropped after a failed build.
  WatchedFd first, second, third;
  h_.media->portal_results.push_back(capture(first.write_end, "t1"));
  start();
  ASSERT_TRUE(holds_capture());
  EXPECT_EQ(h_.rt->webrtc()->capture->remote_fd.get(), first.write_end);
  EXPECT_EQ(h_.media->webrtc_configs.at(0).video,
            (media::CaptureSource::PipeWire{.node_id = 57, .fd = first.write_end}));
  EXPECT_FALSE(first.closed());

  // A new stream releases the old capture before it asks the portal again.
  h_.media->portal_results.push_back(capture(second.write_end, "t2", 58));
  // Emptied so that the next comparison starts with the stop of the first stream.
  h_.media->journal->take();
  start();
  EXPECT_TRUE(first.closed());
  // The request carries t1, the token the first answer returned: a renewed token is used within
  // the session, not just saved for the next one. The stop comes before the request, so the old
  // capture is already gone when the dialog could appear.
  EXPECT_EQ(h_.media->journal->take(),
            (Texts{"stop", "portal screen cursor=true token=t1", "webrtc build", "start"}));
  EXPECT_FALSE(second.closed());

  h_.rt->stop_stream("remote");
  EXPECT_TRUE(second.closed());
  EXPECT_FALSE(holds_capture());

  // A capture whose stream could not be built is not kept.
  h_.media->portal_results.push_back(capture(third.write_end, "t3"));
  h_.media->webrtc_failures.push_back(Error("нет кодера H.264"));
  start();
  // The portal had already granted this capture when the build failed, so the failure path has to
  // close it.
  EXPECT_TRUE(third.closed());
  EXPECT_FALSE(holds_capture());
}

TEST_F(WebrtcStreamTest, StoppingWithoutAStreamChangesNothing) {
  // A state other than "closed" is set beforehand, because otherwise a stop that wrongly wrote
  // "closed" could go unnoticed.
  h_.status->update([](Status& s) { s.connection_state = "connecting"; });
  h_.rt->stop_stream("session-stop");
  EXPECT_FALSE(h_.rt->webrtc());
  EXPECT_EQ(h_.snapshot().connection_state, "connecting");
  EXPECT_TRUE(h_.events().empty());
}

TEST_F(WebrtcStreamTest, SenderEventsBecomeMessagesStatusAndEvents) {
  struct Step {
    StreamEvent event;
    Texts sent;
    Texts events;
    std::string connection_state;
  };
  // The steps run in order on one stream, and the state carries over: an offer or a candidate
  // leaves it at "new". In the raw strings \r\n is the JSON escape, while the offer itself holds
  // real line-break characters.
  const std::vector<Step> steps = {
      {{StreamEvent::Offer{"v=0\r\n"}}, {R"("type":"offer","payload":{"sdp":"v=0\r\n"}})"}, {}, "new"},
      {{StreamEvent::IceCandidate{1, "candidate:1 1 UDP 2015363327 10.77.0.1 40000 typ host"}},
       {R"("type":"ice-candidate","payload":{"candidate":"candidate:1 1 UDP 2015363327 10.77.0.1 40000 typ host",)"
        R"("sdpMLineIndex":1}})"},
       {},
       "new"},
      {{StreamEvent::ConnectionState{"connecting"}},
       {},
       {R"({"event":"connection-state","state":"connecting"})"},
       "connecting"},
      {{StreamEvent::ConnectionState{"connected"}},
       {R"("type":"session-start","payload":{"transport":"webrtc"}})"},
       {R"({"event":"connection-state","state":"connected"})"},
       "connected"},
      {{StreamEvent::ConnectionState{"disconnected"}},
       {},
       {R"({"event":"connection-state","state":"disconnected"})"},
       "disconnected"},
      // A reconnection of the same stream starts the session again.
      {{StreamEvent::ConnectionState{"connected"}},
       {R"("type":"session-start","payload":{"transport":"webrtc"}})"},
       {R"({"event":"connection-state","state":"connected"})"},
       "connected"},
  };
  start();
  // The start has its own event, which would otherwise be counted against the first step.
  h_.events();
  for (const auto& step : steps) {
    h_.rt->on_stream_event(step.event);
    EXPECT_EQ(sent(), step.sent);
    EXPECT_EQ(h_.events(), step.events);
    EXPECT_EQ(h_.snapshot().connection_state, step.connection_state);
    // Even "disconnected" keeps the stream alive, which is what makes the later reconnection
    // possible.
    EXPECT_TRUE(h_.snapshot().streaming);
  }
}

// A WebRTC stream and an es-stream may run side by side, each with its capture: the status tells
// of both, and the end of one leaves the state of the other.
TEST_F(WebrtcStreamTest, TwoStreamsShareOneStatus) {
  reconfigure([](auto& o) { o.config.es_stream_tls = false; });
  auto state = [&] {
    Status s = h_.snapshot();
    return std::pair{s.streaming, s.connection_state};
  };
  using State = std::pair<bool, std::string>;
  // Both rounds use the same runtime, so the second also shows that the two streams can start
  // again after both were closed.
  for (bool webrtc_ends_first : {true, false}) {
    SCOPED_TRACE(webrtc_ends_first ? "the WebRTC stream ends first" : "the es-stream ends first");
    start();
    block_on(h_.rt->start_es_stream());
    ASSERT_TRUE(h_.rt->webrtc());
    ASSERT_TRUE(h_.rt->es()) << h_.snapshot().last_error.value_or("");
    // The waiting es-stream would show "listening" by itself, but next to a WebRTC stream that is
    // not connected either, the WebRTC state is shown.
    EXPECT_EQ(state(), (State{true, "new"}));

    h_.rt->on_es_transport_event(es_transport_event::Connected{"192.168.1.9:50000"});
    EXPECT_EQ(state(), (State{true, "connected"})) << "the connected receiver is the one shown";
    // The new WebRTC state is hidden behind the connected es-stream but not lost: it comes to
    // light as soon as that receiver disconnects.
    h_.rt->on_stream_event({StreamEvent::ConnectionState{"connecting"}});
    EXPECT_EQ(state(), (State{true, "connected"}));
    h_.rt->on_es_transport_event(es_transport_event::Disconnected{"eof"});
    EXPECT_EQ(state(), (State{true, "connecting"}));

    if (webrtc_ends_first) {
      h_.rt->stop_stream("remote");
      // Losing its receiver did not end the es-stream. It went back to waiting, and that state
      // shows once the WebRTC stream is gone.
      EXPECT_EQ(state(), (State{true, "listening"})) << "the es-stream still sends";
      block_on(h_.rt->stop_es_stream("session-stop"));
    } else {
      block_on(h_.rt->stop_es_stream("session-stop"));
      EXPECT_EQ(state(), (State{true, "connecting"})) << "the WebRTC stream still sends";
      h_.rt->stop_stream("remote");
    }
    // Streaming turns false and the state becomes "closed" after the second of the two has
    // stopped, whichever that is.
    EXPECT_EQ(state(), (State{false, "closed"}));
  }
}

TEST_F(WebrtcStreamTest, ThePipelinesEndStopsTheStream) {
  struct Case {
    StreamEvent event;
    Texts events;
    Texts sent;
  };
  // Both endings remove the stream, but a pipeline error also tells the receiver with a
  // session-stop, while an end of stream sends it nothing.
  for (const Case& c : {Case{{StreamEvent::Error{"x264enc: could not allocate"}},
                             {R"({"event":"error","message":"pipeline: x264enc: could not allocate"})",
                              R"({"event":"stream-stopped","reason":"pipeline-error"})"},
                             {R"("type":"session-stop","payload":{"reason":"pipeline-error"}})"}},
                        Case{{StreamEvent::Eos{}}, {R"({"event":"stream-stopped","reason":"eos"})"}, {}}}) {
    start();
    h_.events();
    h_.rt->on_stream_event(c.event);
    EXPECT_EQ(h_.events(), c.events);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_FALSE(h_.rt->webrtc());
    EXPECT_FALSE(h_.snapshot().streaming);
    EXPECT_EQ(h_.snapshot().connection_state, "closed");
  }
  // The error came from the first case. It outlives the next start and the plain end of stream,
  // neither of which clears it.
  EXPECT_EQ(h_.snapshot().last_error, "pipeline: x264enc: could not allocate");
}

TEST_F(WebrtcStreamTest, LossReportsDriveTheBitrateUnlessCongestionControlDoes) {
  // A report may arrive when nothing is running; it must then be ignored without creating a
  // stream.
  h_.rt->adapt_bitrate(10);
  EXPECT_FALSE(h_.rt->webrtc()) << "no stream";

  start();
  h_.media->journal->take();
  // With the sender's own congestion control on, even a loss of 10 percent must leave the rate
  // alone, or two controllers would work against each other.
  running().gcc = true;
  h_.rt->adapt_bitrate(10);
  EXPECT_FALSE(h_.rt->webrtc()->bitrate) << "the congestion controller drives the encoder";
  EXPECT_TRUE(h_.media->journal->take().empty());

  running().gcc = false;
  log::Capture log;
  // A lowering multiplies the current rate by 0.85: 10 percent loss turns 8000 into 6800, the
  // losses of 1 and 0 change nothing, and 2.5 turns 6800 into 5780. Steps without a change leave
  // neither a journal entry nor a log record.
  for (double loss : {10.0, 1.0, 0.0, 2.5}) h_.rt->adapt_bitrate(loss);
  EXPECT_EQ(h_.media->journal->take(), (Texts{"bitrate 6800", "bitrate 5780"}));
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "битрейт видео подстроен под канал");
  EXPECT_EQ(test::field(records[0], "kbps"), "6800");
  EXPECT_EQ(test::field(records[0], "loss_pct"), "10");
  EXPECT_EQ(test::field(records[1], "loss_pct"), "2.5");

  // The next stream starts again from the configured rate, not from the lowered one.
  start();
  EXPECT_FALSE(h_.rt->webrtc()->bitrate);
  h_.media->journal->take();
  // A loss of exactly 2 already lowers the rate. The result is 6800, which is 8000 times 0.85;
  // continuing from the old stream's 5780 would have given 4913.
  h_.rt->adapt_bitrate(2);
  EXPECT_EQ(h_.media->journal->take(), (Texts{"bitrate 6800"}));
}

// A receiver's report first adapts the bitrate of the running stream, then reaches the page.
TEST_F(WebrtcStreamTest, AReceiversStatsAdaptTheBitrateAndAreShown) {
  start();
  // Set explicitly, since an active congestion controller would make the report leave the bitrate
  // alone.
  running().gcc = false;
  h_.media->journal->take();
  (void)h_.events();
  const protocol::StatsPayload stats{.rtt_ms = 20, .bitrate_kbps = 7000, .loss_pct = 10, .fps = 60};
  h_.feed(stats);
  // The step is taken from the sender's configured 8000, not from the 7000 the receiver reports,
  // which would have given 5950.
  EXPECT_EQ(h_.media->journal->take(), (Texts{"bitrate 6800"}));
  EXPECT_EQ(h_.events(), (Texts{R"({"event":"tv-stats","stats":)" + json::to_json(stats) + "}"}));
  // The report is stored whole, including the fields that play no part in the bitrate.
  EXPECT_EQ(h_.snapshot().tv_stats, stats);
}

}  // namespace
}  // namespace lumora::session
