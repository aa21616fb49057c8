/*
 * Builds real GStreamer sending pipelines through Streamer::create and checks them from outside,
 * by element properties, caps, pad msids, transceivers, log records and events. Two tests start
 * the pipeline, post messages on its bus and poll the event receiver until the matching events
 * come out; the others never start one. Where log text matters, the log::Capture has to exist
 * before the step whose records are wanted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "lumora/core/log.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/webrtc.hpp"
#include "lumora/testing/process.hpp"
#include "webrtc_peer.hpp"

namespace lumora::media::webrtc {
namespace {

using namespace std::chrono_literals;

// The element that `element`'s "src" pad feeds.
GstElement* downstream_of(GstElement* element) {
  // The element needs a static pad named "src" that is already linked, so this is for built
  // pipelines only. The GStreamer getters used here return references that the caller owns, hence
  // the adopting wrappers.
  const auto src = PadRef::adopt(gst_element_get_static_pad(element, "src"));
  const auto peer = PadRef::adopt(gst_pad_get_peer(src.get()));
  // The pipeline keeps the element.
  return ElementRef::adopt(gst_pad_get_parent_element(peer.get())).get();
}

// The caps of the filter that feeds `webrtcbin`'s pad `pad_name`, with that pad's msid.
struct Branch {
  std::string caps;
  std::string msid;
};
// Walks the sink pads in webrtcbin's own order and steps from each pad back to the element that
// feeds it. The callers index the result by that order: entry 0 is video, entry 1 is audio. Each
// pad must be linked to an element with a "caps" property.
std::vector<Branch> branches(GstElement* webrtc) {
  std::vector<Branch> out;
  IteratorPtr it(gst_element_iterate_sink_pads(webrtc));
  Value item;
  // Any result other than OK ends the walk, including RESYNC, which GStreamer returns when pads
  // change meanwhile. The list is therefore complete only while nobody adds or removes pads.
  while (gst_iterator_next(it.get(), item.get()) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(item.get()));
    GCharPtr msid;
    // g_object_get hands back a copy of a string property, which the caller must free; an unset
    // msid stays null and becomes "" below.
    g_object_get(pad, "msid", msid.out(), nullptr);
    const auto peer = PadRef::adopt(gst_pad_get_peer(pad));
    const auto filter = ElementRef::adopt(gst_pad_get_parent_element(peer.get()));
    CapsPtr caps;
    g_object_get(filter.get(), "caps", caps.out(), nullptr);
    out.push_back({lumora::media::take_string(gst_caps_to_string(caps.get())), msid ? msid.get() : ""});
    // The iterator needs an empty value for its next item, and the reset also drops the reference
    // to this pad.
    g_value_reset(item.get());
  }
  return out;
}

class Sender : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because no element can be made until GStreamer
  // is initialised.
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
};

TEST_F(Sender, WorkModePipeline) {
  // Placed before create, since the "streamer built" record checked at the end is written while
  // the pipeline is being built.
  log::Capture logs;
  auto built = Streamer::create(test::small_config());
  ASSERT_TRUE(built) << built.error();
  auto& s = *built->sender;
  EXPECT_STREQ(GST_OBJECT_NAME(s.pipeline()), "lumora");
  EXPECT_STREQ(GST_OBJECT_NAME(s.webrtcbin()), "webrtc");
  EXPECT_EQ(s.description(), "videotestsrc → x264enc → webrtcbin (+ audiotestsrc → opus)");
  EXPECT_EQ(s.encoder_info().name, "x264enc");
  EXPECT_FALSE(s.uses_gcc());  // only once webrtcbin asks for its auxiliary sender

  GstWebRTCBundlePolicy policy{};
  // Starts at 1 so that the expected 0 can only come from the property itself.
  guint latency = 1;
  g_object_get(s.webrtcbin(), "bundle-policy", &policy, "latency", &latency, nullptr);
  EXPECT_EQ(policy, GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE);
  EXPECT_EQ(latency, 0u);

  const auto b = branches(s.webrtcbin());
  // An assertion rather than an expectation, as the checks below index both entries.
  ASSERT_EQ(b.size(), 2u);
  // The caps are compared as whole text, so a moved or extra field fails as well as a changed
  // value. The payload of 96 must agree with the "pt" of rtph264pay checked further down.
  EXPECT_EQ(b[0].caps,
            "application/x-rtp, media=(string)video, encoding-name=(string)H264, payload=(int)96, "
            "clock-rate=(int)90000, packetization-mode=(string)1, "
            "extmap-1=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  EXPECT_EQ(b[0].msid, "lumora-video");
  EXPECT_EQ(b[1].caps,
            "application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, payload=(int)111, "
            "clock-rate=(int)48000");
  EXPECT_EQ(b[1].msid, "lumora-audio");

  CapsPtr raw;
  g_object_get(downstream_of(test::find_by_factory(s.pipeline(), "videoscale")), "caps", raw.out(), nullptr);
  EXPECT_EQ(take_string(gst_caps_to_string(raw.get())),
            "video/x-raw, framerate=(fraction)15/1, width=(int)320, height=(int)240");

  // Transceivers are numbered in the order they were created, so 0 is video and 1 is audio, as
  // with the pads. The signal returns a reference that the caller has to release, which Ref takes
  // care of.
  for (int i = 0; i < 2; ++i) {
    Ref<GstWebRTCRTPTransceiver> transceiver;
    g_signal_emit_by_name(s.webrtcbin(), "get-transceiver", i, transceiver.out());
    GstWebRTCRTPTransceiver* t = transceiver.get();
    ASSERT_NE(t, nullptr);
    GstWebRTCRTPTransceiverDirection direction{};
    GstWebRTCKind kind{};
    gboolean nack = FALSE;
    g_object_get(t, "direction", &direction, "kind", &kind, "do-nack", &nack, nullptr);
    EXPECT_EQ(direction, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY);
    // The video transceiver (the first) asks for retransmissions; its kind is only known
    // once caps flow, so it cannot be read here.
    EXPECT_EQ(nack, i == 0) << "transceiver " << i << " kind " << kind;
  }
  // A config-interval of -1 makes the payloader send SPS and PPS with every IDR frame, so a
  // receiver can start decoding at any keyframe.
  guint pt = 0, mtu = 0;
  gint interval = 0;
  g_object_get(test::find_by_factory(s.pipeline(), "rtph264pay"), "pt", &pt, "mtu", &mtu, "config-interval",
               &interval, nullptr);
  EXPECT_EQ(pt, 96u);
  EXPECT_EQ(mtu, 1200u);
  EXPECT_EQ(interval, -1);
  EXPECT_FALSE(logs.contains("режим «кино»"));
  EXPECT_FALSE(logs.contains("TURN"));
  EXPECT_TRUE(
      logs.contains("streamer built pipeline=\"videotestsrc → x264enc → webrtcbin (+ audiotestsrc → opus)\" "
                    "encoder=x264enc hardware=false"))
      << logs.text();
}

TEST_F(Sender, CinemaModeSharesOneStreamAndAddsThePlayoutDelay) {
  log::Capture logs;
  auto config = test::small_config();
  config.playout = PlayoutMode::cinema;
  // With no width set, the scaler's filter must fix the height alone: the caps below have height
  // 240 and no width field, where the work mode test has 320 by 240.
  config.width.reset();
  auto built = Streamer::create(config);
  ASSERT_TRUE(built) << built.error();
  auto& s = *built->sender;
  const auto b = branches(s.webrtcbin());
  ASSERT_EQ(b.size(), 2u);
  // Both tracks carry one msid here, unlike "lumora-video" and "lumora-audio" in work mode.
  // Receivers synchronise tracks that belong to the same stream.
  EXPECT_EQ(b[0].msid, "lumora");
  EXPECT_EQ(b[1].msid, "lumora");
  EXPECT_NE(b[0].caps.find(", extmap-2=(string)http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"),
            std::string::npos)
      << b[0].caps;
  EXPECT_TRUE(logs.contains("режим «кино»: запас показа на приёмнике min_ms=1500 max_ms=2500"));

  CapsPtr raw;
  g_object_get(downstream_of(test::find_by_factory(s.pipeline(), "videoscale")), "caps", raw.out(), nullptr);
  EXPECT_EQ(take_string(gst_caps_to_string(raw.get())),
            "video/x-raw, framerate=(fraction)15/1, height=(int)240");

  // An rtprtxsend that webrtcbin adds later keeps the playout margin.
  GstElement* rtx = gst_element_factory_make("rtprtxsend", nullptr);
  // The bin takes over the new element's floating reference, so nothing is released here. The
  // property is read right after the add on a pipeline that was never started, so it must be set
  // during the add itself. Its 2500 ms equals the max_ms logged above.
  gst_bin_add(GST_BIN(s.webrtcbin()), rtx);
  guint ms = 0;
  g_object_get(rtx, "max-size-time", &ms, nullptr);
  EXPECT_EQ(ms, 2500u);
}

TEST_F(Sender, WithoutSoundOnlyTheVideoBranch) {
  auto built = Streamer::create(test::small_config(AudioSource::None{}));
  ASSERT_TRUE(built) << built.error();
  auto& s = *built->sender;
  EXPECT_EQ(s.description(), "videotestsrc → x264enc → webrtcbin");
  EXPECT_EQ(branches(s.webrtcbin()).size(), 1u);
  // A plain pointer is enough because null is expected: index 1 would be the audio transceiver.
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(s.webrtcbin(), "get-transceiver", 1, &t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(test::find_by_factory(s.pipeline(), "opusenc"), nullptr);
}

TEST_F(Sender, IceServers) {
  // One row of the table: the configured inputs, the "stun-server" value expected on webrtcbin (""
  // when unset) and the TURN records expected in the log.
  struct Case {
    std::optional<std::string> stun_server;
    std::vector<IceServer> servers;
    std::string want_stun;
    std::vector<std::string> want_logs;
  };
  IceServer stun;
  stun.urls = {"stun:stun.example.org:3478"};
  IceServer turn;
  turn.urls = {"turn:turn.example.org:3478?transport=udp", "turn:turn.example.org:3478?transport=tcp"};
  turn.username = "user";
  turn.credential = "secret";
  for (const auto& c : std::vector<Case>{
           {"stun://configured.example.org:19302", {stun}, "stun://configured.example.org:19302", {}},
           {std::nullopt, {stun}, "stun://stun.example.org:3478", {}},
           {std::nullopt,
            {turn},
            "",
            {"TURN добавлен в webrtcbin count=2", "TURN добавлен в webrtcbin count=2"}},
       }) {
    // A new capture for each row keeps the records of earlier rows out of the comparison.
    log::Capture logs;
    auto config = test::small_config(AudioSource::None{});
    config.stun_server = c.stun_server;
    config.ice_servers = c.servers;
    auto built = Streamer::create(config);
    ASSERT_TRUE(built) << built.error();
    GCharPtr value;
    g_object_get(built->sender->webrtcbin(), "stun-server", value.out(), nullptr);
    EXPECT_EQ(value ? std::string(value.get()) : "", c.want_stun);
    std::vector<std::string> turn_logs;
    for (const auto& r : logs.records())
      if (r.message.find("TURN") != std::string::npos)
        turn_logs.push_back(r.message + " " + r.fields.at(0).key + "=" + r.fields.at(0).value);
    EXPECT_EQ(turn_logs, c.want_logs) << logs.text();
  }
}

// An unknown factory comes back as an error value that names the element, and its full text is
// fixed here.
TEST_F(Sender, MissingElementFactory) {
  auto m = make("no-such-element");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(),
            "элемент no-such-element недоступен: Failed to find element factory with name 'no-such-element' "
            "for creating element");
}

TEST_F(Sender, AnswerErrorsLeaveThePipelineAlone) {
  auto built = Streamer::create(test::small_config(AudioSource::None{}));
  ASSERT_TRUE(built) << built.error();
  auto& s = *built->sender;
  // This text has valid session lines but no media section, which gets its own message. For the
  // empty text below only the common prefix is checked.
  auto r = s.set_remote_answer("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "невалидный SDP answer: нет m= секций");
  r = s.set_remote_answer("");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("невалидный SDP answer: ")) << r.error();
  GstState state{};
  gst_element_get_state(s.pipeline(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  // Nothing is asserted afterwards: the call only has to return for an empty candidate on a
  // pipeline that was never started.
  s.add_ice_candidate(0, "");
}

TEST_F(Sender, BusErrorsAndEndOfStreamBecomeEvents) {
  auto built = Streamer::create(test::small_config(AudioSource::None{}));
  ASSERT_TRUE(built) << built.error();
  auto& [s, events] = *built;
  // Created after the build, so the count of error records below covers only what happens from
  // start onwards.
  log::Capture logs;
  ASSERT_TRUE(s->start());
  GErrorPtr error(g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "boom"));
  // The message names webrtcbin as its source, which is where the path in the expected event text
  // comes from. Posting hands the message over, while the GError is copied into it and stays with
  // its wrapper.
  gst_element_post_message(s->webrtcbin(),
                           gst_message_new_error(GST_OBJECT(s->webrtcbin()), error.get(), "details"));
  // Posted by the pipeline itself, because a bin holds back end-of-stream messages of its children
  // until all its sinks have sent one.
  gst_element_post_message(s->pipeline(), gst_message_new_eos(GST_OBJECT(s->pipeline())));

  std::vector<std::string> seen;
  // Each poll drains the receiver and adds to the same list, so the two events may arrive in
  // different polls. Other event kinds are dropped, and the order of the two is checked
  // afterwards.
  ASSERT_TRUE(lumora::testing::wait_until(
      [&] {
        while (auto e = events.try_recv()) {
          if (auto* err = std::get_if<ErrorEvent>(&e->value)) seen.push_back("error " + err->text);
          if (std::holds_alternative<EosEvent>(e->value)) seen.push_back("eos");
        }
        return seen.size() >= 2;
      },
      5s));
  EXPECT_EQ(seen, (std::vector<std::string>{"error /GstPipeline:lumora/GstWebRTCBin:webrtc: boom (details)",
                                            "eos"}));
  int errors = 0;
  for (const auto& r : logs.records()) errors += r.level == log::Level::error;
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s->stats().connection_state, "new");
  s->stop();
  // A second stop must do no harm.
  s->stop();
  GstState state{};
  // A zero timeout reads the state without waiting, so stop must have finished the change to NULL
  // before it returned.
  gst_element_get_state(s->pipeline(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
}

// A second start is refused both while the stream runs and after stop, with the same text each
// time.
TEST_F(Sender, StartsOnlyOnce) {
  auto built = Streamer::create(test::small_config(AudioSource::None{}));
  ASSERT_TRUE(built) << built.error();
  auto& [s, events] = *built;
  ASSERT_TRUE(s->start());
  constexpr std::string_view kAgain = "стример уже запускался: для нового потока нужен новый стример";
  auto again = s->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), kAgain);

  // The one bus thread still runs and still ends with stop.
  gst_element_post_message(s->pipeline(), gst_message_new_eos(GST_OBJECT(s->pipeline())));
  ASSERT_TRUE(lumora::testing::wait_until(
      [&] {
        while (auto e = events.try_recv())
          if (std::holds_alternative<EosEvent>(e->value)) return true;
        return false;
      },
      5s));
  s->stop();
  auto restarted = s->start();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().to_string(), kAgain);
  // The refused restart must not have woken the pipeline again.
  GstState state{};
  gst_element_get_state(s->pipeline(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
}

}  // namespace
}  // namespace lumora::media::webrtc
