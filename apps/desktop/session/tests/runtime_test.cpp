// The runtime's reporting operations and its commands, on a runtime built from scripted parts.
#include "runtime.hpp"

#include <gtest/gtest.h>

#include "lumora/core/log.hpp"
#include "runtime_harness.hpp"

namespace lumora::session {
namespace {

using test::block_on;
using namespace std::chrono_literals;

protocol::ControlPayload control(std::string_view id, protocol::ControlCmd cmd) {
  return {.cmd = cmd, .request_id = *Uuid::parse(id)};
}

// The constructor body runs after the member initialisers, so build() can already use the shared
// status, events and media. A test that needs another acknowledgement wait calls build() again.
// That replaces the runtime and its TV, while the status, event channel and media stay the same
// objects.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() { build(Runtime::kControlAckWait); }
  void build(std::chrono::milliseconds control_ack_wait) {
    auto tv = std::make_unique<test::ScriptedTv>();
    // The raw pointer has to be taken before the unique_ptr moves into the runtime's Init. It
    // doesn't own the TV, and a later build() points it at the new one.
    tv_ = tv.get();
    rt_ = std::make_unique<Runtime>(Runtime::Init{.config = SessionConfig::defaults(),
                                                  .url = "wss://127.0.0.1:41234/ws",
                                                  .status = status_,
                                                  .events = events_,
                                                  .media = media_,
                                                  .tv = std::move(tv),
                                                  .control_ack_wait = control_ack_wait});
  }
  // A WebRTC stream started on the scripted media; its start's event is taken away.
  test::ScriptedWebrtc& start_webrtc() {
    block_on(rt_->start_stream());
    drain_events();
    return *media_->webrtc_senders.back();
  }
  // Takes what is queued without waiting and empties the queue, so each call returns just the
  // events since the previous one. A test that expects no events therefore has to drain the
  // earlier ones first.
  std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    while (auto e = events_->try_recv()) out.push_back(json::to_json(*e));
    return out;
  }
  std::vector<protocol::Message> drain_sent() {
    std::vector<protocol::Message> out;
    while (auto text = rt_->outgoing()->try_recv()) out.push_back(*protocol::Message::from_json(*text));
    return out;
  }
  // The result tells the loop whether to end: Stop gives true, the other commands tried here give
  // false.
  bool command(Cmd c) { return block_on(rt_->on_command(std::move(c))); }

  std::shared_ptr<SharedStatus> status_ = std::make_shared<SharedStatus>();
  SharedChannel<SessionEvent> events_ = make_channel<SessionEvent>();
  std::shared_ptr<test::ScriptedMedia> media_ = std::make_shared<test::ScriptedMedia>();
  test::ScriptedTv* tv_ = nullptr;
  // Declared last, so it is destroyed first, while the status, channel and media it was built with
  // still exist.
  std::unique_ptr<Runtime> rt_;
};

TEST_F(RuntimeTest, SignalingPortAndTlsComeFromTheUrl) {
  EXPECT_EQ(rt_->tv().signaling_port, 41234);
  EXPECT_TRUE(rt_->tv().signaling_tls);
}

TEST_F(RuntimeTest, FailLogsRecordsAndEmits) {
  log::Capture capture;
  rt_->fail("signaling: boom");
  rt_->fail("second");
  // The status holds one error, so the second failure replaces the first, while the event queue
  // and the log keep both.
  EXPECT_EQ(status_->snapshot().last_error, "second");
  EXPECT_EQ(drain_events(), (std::vector<std::string>{R"({"event":"error","message":"signaling: boom"})",
                                                      R"({"event":"error","message":"second"})"}));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::error);
  EXPECT_EQ(records[0].target, "lumora_session");
  EXPECT_EQ(records[0].message, "signaling: boom");
}

TEST_F(RuntimeTest, EventsWithNobodyListeningAreDropped) {
  events_->close();
  rt_->fail("nobody hears this");
  // The status must be written even when the event can't be delivered, as it is then the one place
  // in the session's state that holds the error.
  EXPECT_EQ(status_->snapshot().last_error, "nobody hears this");
}

TEST_F(RuntimeTest, ControlsAreKeptByRequestIdAndEachIsSent) {
  const char* id = "8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a01";
  EXPECT_FALSE(command(cmd::Control{control(id, protocol::ControlCmd::volume_up)}));
  EXPECT_FALSE(command(cmd::Control{control(id, protocol::ControlCmd::mute)}));
  // Both commands carry the same id: the second replaces the first's entry, so one entry remains
  // and it holds mute. Sending doesn't depend on that, and both messages go out in order.
  ASSERT_EQ(rt_->pending_controls().size(), 1u);
  ASSERT_TRUE(rt_->pending_controls().find(*Uuid::parse(id)));
  EXPECT_EQ(rt_->pending_controls().find(*Uuid::parse(id))->control.cmd, protocol::ControlCmd::mute);
  auto sent = drain_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message_type(), "control");
  EXPECT_EQ(std::get<protocol::ControlPayload>(sent[1].body), control(id, protocol::ControlCmd::mute));
  EXPECT_TRUE(drain_events().empty());
}

TEST(PendingControls, ThoseNeverAnsweredAreForgottenAfterTheirWait) {
  PendingControls pending(Runtime::kControlAckWait);
  const auto t0 = std::chrono::steady_clock::now();
  // Each control gets a fresh id; with a shared one they would replace each other and the size
  // would be 1, not 3.
  for (int i = 0; i < 3; ++i)
    pending.add(control(Uuid::new_v4().to_string().c_str(), protocol::ControlCmd::mute), t0);
  ASSERT_EQ(pending.size(), 3u);
  pending.expire(t0 + Runtime::kControlAckWait - 1s);
  EXPECT_EQ(pending.size(), 3u) << "still within their wait";
  // The limit is inclusive: an entry whose age equals the wait is dropped, while one second less
  // keeps it. Time is passed in, so the test needs no sleep.
  pending.expire(t0 + Runtime::kControlAckWait);
  EXPECT_EQ(pending.size(), 0u);
}

TEST_F(RuntimeTest, TheTickAndEveryNewControlDropWhatHasExpired) {
  // With a wait of 0 an entry has expired by the next check. That the first control is still there
  // after its own command shows that expiry runs before the new entry is added; the other way
  // round it would drop itself.
  build(0ms);
  const char* first = "8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a01";
  const char* second = "8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a02";
  EXPECT_FALSE(command(cmd::Control{control(first, protocol::ControlCmd::mute)}));
  ASSERT_EQ(rt_->pending_controls().size(), 1u);
  EXPECT_FALSE(command(cmd::Control{control(second, protocol::ControlCmd::mute)}));
  EXPECT_FALSE(rt_->pending_controls().contains(*Uuid::parse(first)));
  EXPECT_TRUE(rt_->pending_controls().contains(*Uuid::parse(second)));
  rt_->tick();
  EXPECT_EQ(rt_->pending_controls().size(), 0u);
}

TEST_F(RuntimeTest, KeyframeRequestsReachOnlyARunningWebrtcStream) {
  EXPECT_FALSE(command(cmd::RequestKeyframe{}));
  EXPECT_TRUE(drain_events().empty());
  EXPECT_TRUE(drain_sent().empty());

  auto& webrtc = start_webrtc();
  EXPECT_FALSE(command(cmd::RequestKeyframe{}));
  // The count is 1, not 2: the request made before the stream existed was dropped rather than
  // saved for later.
  EXPECT_EQ(webrtc.keyframes, 1);
}

TEST_F(RuntimeTest, TvCommands) {
  // Fills the TV status with values that differ from the defaults, so that the comparison after
  // the disconnect proves each of them was reset, the old error included.
  status_->update([](Status& s) {
    s.tv.connected = true;
    s.tv.receiver_launched = true;
    s.tv.last_error = "old";
  });
  EXPECT_FALSE(command(cmd::DisconnectTv{}));
  EXPECT_EQ(status_->snapshot().tv, tv::TvStatus{});
  EXPECT_TRUE(drain_events().empty()) << "a disconnect reports nothing";

  const char* id = "8f0c7e0e-9d7a-4a7e-9a0e-0e6c1f6f0a02";
  EXPECT_FALSE(command(cmd::TvControl{control(id, protocol::ControlCmd::volume_down)}));
  EXPECT_EQ(drain_events(), (std::vector<std::string>{fmt::format(
                                R"({{"event":"tv-control-ack","request_id":"{}","status":"ok"}})", id)}));

  // Connected before the session has a room: no launch yet.
  tv_->connect_result = tv::TvCapabilities{.volume = true};
  EXPECT_FALSE(command(cmd::ConnectTv{tv::TvDevice{.id = "tv-1", .host = "10.0.0.9"}}));
  auto tv = status_->snapshot().tv;
  EXPECT_TRUE(tv.connected);
  EXPECT_EQ(tv.device->host, "10.0.0.9");
  EXPECT_TRUE(tv.capabilities.volume);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"({"event":"tv-connected","device":{"id":"tv-1")")) << events[0];
  // The journal lists the calls in order and ends with the connect: with no room yet, nothing is
  // launched.
  EXPECT_EQ(tv_->journal->snapshot(),
            (std::vector<std::string>{"disconnect", "control volume-down", "connect 10.0.0.9"}));

  tv_->connect_result = unexpected(Error("сопряжение отклонено на телевизоре"));
  EXPECT_FALSE(command(cmd::ConnectTv{tv::TvDevice{.id = "tv-2", .host = "10.0.0.7"}}));
  tv = status_->snapshot().tv;
  EXPECT_FALSE(tv.connected);
  EXPECT_EQ(tv.device->host, "10.0.0.9") << "the earlier device stays";
  EXPECT_EQ(tv.last_error, "телевизор 10.0.0.7: сопряжение отклонено на телевизоре");
  EXPECT_EQ(status_->snapshot().last_error, tv.last_error);
}

TEST_F(RuntimeTest, StopIsTheOnlyCommandThatEndsTheLoop) {
  EXPECT_TRUE(command(cmd::Stop{}));
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(RuntimeTest, SendWrapsTheBodyInAFreshMessage) {
  log::Capture capture;
  rt_->send(protocol::SessionStopPayload{.reason = "x"});
  rt_->send(protocol::SessionStopPayload{.reason = "x"});
  auto sent = drain_sent();
  ASSERT_EQ(sent.size(), 2u);
  // The payloads are identical, so the ids alone tell the two messages apart.
  EXPECT_NE(sent[0].id, sent[1].id);
  EXPECT_EQ(sent[0].message_type(), "session-stop");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "send");
  EXPECT_EQ(test::field(records[0], "type"), "session-stop");
}

TEST_F(RuntimeTest, TickReportsOnlyAWebrtcStreamsStatistics) {
  rt_->tick();
  EXPECT_TRUE(drain_events().empty());
  EXPECT_FALSE(status_->snapshot().stream);

  start_webrtc();
  rt_->tick();
  rt_->tick();
  // Each tick overwrites the statistics in the status but queues an event of its own, so two ticks
  // leave one current set and two events.
  EXPECT_EQ(status_->snapshot().stream->frames_encoded, 2u);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with(R"({"event":"stats","stream":{"encoder":"scripted-h264")")) << events[1];
}

TEST_F(RuntimeTest, StoppingAStream) {
  // With no stream running, the stop is a no-op: it queues no event and leaves the status at its
  // defaults, without even a "closed" connection state.
  rt_->stop_stream("session-stop");
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(status_->snapshot(), Status{});

  // Copies the channel handle out of the sender before the stop lets the sender go, so that the
  // channel can still be checked afterwards.
  auto events = start_webrtc().events;
  rt_->adapt_bitrate(10.0);
  // Makes sure a controller exists before the stop; otherwise its removal would prove nothing.
  ASSERT_TRUE(rt_->webrtc()->bitrate);
  rt_->stream_state(protocol::Transport::webrtc, "connected");
  rt_->stop_stream("restart");
  EXPECT_FALSE(rt_->webrtc()) << "the sender, its events and its bitrate controller go together";
  EXPECT_TRUE(events->drained());
  EXPECT_FALSE(status_->snapshot().streaming);
  EXPECT_EQ(status_->snapshot().connection_state, "closed");
  // The one event is the stop's own, so neither the bitrate change nor the "connected" state
  // queued any.
  EXPECT_EQ(drain_events(), (std::vector<std::string>{R"({"event":"stream-stopped","reason":"restart"})"}));
}

}  // namespace
}  // namespace lumora::session
