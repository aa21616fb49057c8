/*
 * Tests the numeric rules and pad hooks around rate control, timestamps and send cadence without
 * any network. The first tests call plain functions with worked values; the later ones attach a
 * hook to a live GStreamer element, push buffers, events or property changes through it, and read
 * back stamps, properties or captured log lines. Time in the cadence tests comes from a
 * `ManualClock`, so windows of seconds pass without waiting. Hooks are attached before the data or
 * child elements they should see.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lumora/core/log.hpp"
#include "lumora/media/encoder.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/webrtc.hpp"

namespace lumora::media::webrtc {
namespace {

using namespace std::chrono_literals;

// GStreamer is initialised once per suite, while the log filter is set for each test and put back
// afterwards, because it outlives a single test.
class Timing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
  // The cadence reports are DEBUG records, so the tests that compare them depend on this level.
  void SetUp() override { log::set_filter(*log::Filter::parse("debug")); }
  void TearDown() override { log::set_filter(log::Filter::default_filter()); }
};

using Harness = testing::HarnessPtr;

// Makes a 4-byte buffer with exactly these stamps; either may be GST_CLOCK_TIME_NONE. The caller
// owns it until `gst_harness_push` takes it over.
GstBuffer* stamped(GstClockTime pts, GstClockTime dts) {
  GstBuffer* b = gst_buffer_new_allocate(nullptr, 4, nullptr);
  GST_BUFFER_PTS(b) = pts;
  GST_BUFFER_DTS(b) = dts;
  return b;
}

TEST(GccArithmetic, StartValuesFromTheTarget) {
  struct Case {
    std::int64_t target_bps;
    std::int64_t min, max, estimated;
  };
  // The start estimate is 60 % of the target, kept between min and max: 8,000,000 gives 4,800,000.
  // Min is 1,500,000 unless the target is lower, so for 1,000,000 all three values meet at the
  // target instead of min exceeding max. The last row is the largest 32-bit value, whose product
  // with 60 would not fit in 32 bits.
  for (const auto& c : std::vector<Case>{
           {8'000'000, 1'500'000, 8'000'000, 4'800'000},
           {2'500'000, 1'500'000, 2'500'000, 1'500'000},
           {1'000'000, 1'000'000, 1'000'000, 1'000'000},
           {0, 0, 0, 0},
           {4'294'967'295, 1'500'000, 4'294'967'295, 2'576'980'377},
       }) {
    const auto got = gcc_bitrates(gcc::DataRate::bps(c.target_bps));
    EXPECT_EQ(got.min.bps(), c.min) << c.target_bps;
    EXPECT_EQ(got.max.bps(), c.max) << c.target_bps;
    EXPECT_EQ(got.estimated.bps(), c.estimated) << c.target_bps;
  }
}

TEST(GccArithmetic, VideoRateFromTheEstimate) {
  struct Case {
    std::uint32_t estimate_bps;
    std::uint32_t video_kbps;
  };
  // The estimate is cut to whole kbps, 150 is taken off, and 300 is the floor: 5,000,000 gives
  // 5000 - 150 = 4850. The pair 450,999 and 451,000 shows the truncation, 450 - 150 = 300 against
  // 451 - 150 = 301. An estimate of 0 must end at the floor and not wrap below zero.
  for (const auto& c : std::vector<Case>{
           {350'000, 300}, {100'000, 300}, {0, 300}, {5'000'000, 4850}, {450'999, 300}, {451'000, 301}}) {
    EXPECT_EQ(video_kbps_for_estimate(c.estimate_bps), c.video_kbps) << c.estimate_bps;
  }
}

TEST(CadenceArithmetic, QuantilesByIndex) {
  // Quantiles are actual samples, not interpolated ones. With three samples p90 is the middle one,
  // which fits an index of 0.9 * (3 - 1) = 1.8 cut to 1; rounding up would give 40.0.
  const auto s = summarize_cadence({20.0, 21.0, 40.0});
  EXPECT_EQ(s.n, 3u);
  EXPECT_EQ(s.p50, 21.0);
  EXPECT_EQ(s.p90, 21.0);
  EXPECT_EQ(s.max, 40.0);
  const auto one = summarize_cadence({7.5});
  EXPECT_EQ(one.p50, 7.5);
  EXPECT_EQ(one.max, 7.5);
}

TEST(SdpLog, IcePasswordsAreNotLogged) {
  // Covers a password line in the middle and one that ends the text without a line break. The
  // ufrag line and the line endings must come through unchanged.
  EXPECT_EQ(redact_sdp("v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:s3cr3t\r\nm=video 9\r\na=ice-pwd:other"),
            "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:***\r\nm=video 9\r\na=ice-pwd:***");
  EXPECT_EQ(redact_sdp(""), "");
}

TEST_F(Timing, AuxSenderIsConfiguredAndItsEstimateDrivesTheEncoder) {
  const auto info = encoder::info("x264enc");
  auto built = encoder::build(info, EncoderSettings{4000, 30, 10});
  ASSERT_TRUE(built) << built.error();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  log::Capture logs;

  GstElement* aux = make_aux_sender(AuxSenderState{info, *built, flag, gcc::DataRate::bps(8'000'000)});
  ASSERT_NE(aux, nullptr);
  // The new element still has its floating reference, so whoever receives it first can take
  // ownership.
  EXPECT_TRUE(g_object_is_floating(aux));
  const auto aux_ref = ElementRef::share(aux);
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(logs.contains("контроль перегрузки: rtpgccbwe (GCC по transport-cc)"));
  guint min = 0, max = 0, estimated = 0;
  g_object_get(aux, "min-bitrate", &min, "max-bitrate", &max, "estimated-bitrate", &estimated, nullptr);
  EXPECT_EQ(min, 1'500'000u);
  EXPECT_EQ(max, 8'000'000u);
  EXPECT_EQ(estimated, 4'800'000u);

  // Writing the property by hand stands in for a new estimate: GObject then notifies the listener,
  // which sets the encoder's bitrate to 5000 - 150 = 4850 kbps before this call returns.
  g_object_set(aux, "estimated-bitrate", guint{5'000'000}, nullptr);
  guint kbps = 0;
  g_object_get(built->get(), "bitrate", &kbps, nullptr);
  EXPECT_EQ(kbps, 4850u);
  EXPECT_TRUE(logs.contains("GCC: оценка канала estimate_kbps=5000 video_kbps=4850")) << logs.text();
}

TEST_F(Timing, RestampingGivesRunningTimeUnderAPlainSegment) {
  Harness h(gst_harness_new("identity"));
  to_running_time(h->element);
  gst_harness_play(h.get());

  // Before any segment: stamps pass unchanged.
  gst_harness_push_event(h.get(), gst_event_new_stream_start("s"));
  ASSERT_EQ(gst_harness_push(h.get(), stamped(3 * GST_SECOND, 2 * GST_SECOND)), GST_FLOW_OK);
  BufferPtr out(gst_harness_pull(h.get()));
  EXPECT_EQ(GST_BUFFER_PTS(out.get()), 3 * GST_SECOND);
  EXPECT_EQ(GST_BUFFER_DTS(out.get()), 2 * GST_SECOND);

  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  // With rate 1 and base 0, running time is the stamp minus `start`, so every stamp below loses 10
  // s.
  segment.start = 10 * GST_SECOND;
  segment.time = 10 * GST_SECOND;
  GstEvent* event = gst_event_new_segment(&segment);
  // The sequence number is kept to check later that the rewritten segment event still carries it.
  const guint32 seqnum = gst_event_get_seqnum(event);
  gst_harness_push_event(h.get(), event);

  struct Case {
    GstClockTime pts, dts, want_pts, want_dts;
  };
  // In turn: 10 s + 5 ns becomes 5 ns; a missing DTS stays missing; and a PTS of 9 s, before the
  // segment starts, has no running time and becomes NONE, while its DTS of 10 s still maps to 0.
  // PTS and DTS are converted independently.
  for (const auto& c : std::vector<Case>{
           {10 * GST_SECOND + 5, 10 * GST_SECOND, 5, 0},
           {12 * GST_SECOND, GST_CLOCK_TIME_NONE, 2 * GST_SECOND, GST_CLOCK_TIME_NONE},
           {9 * GST_SECOND, 10 * GST_SECOND, GST_CLOCK_TIME_NONE, 0},
       }) {
    ASSERT_EQ(gst_harness_push(h.get(), stamped(c.pts, c.dts)), GST_FLOW_OK);
    out.reset(gst_harness_pull(h.get()));
    EXPECT_EQ(GST_BUFFER_PTS(out.get()), c.want_pts) << c.pts;
    EXPECT_EQ(GST_BUFFER_DTS(out.get()), c.want_dts) << c.dts;
  }

  EventPtr seen;
  // Drains the queued events, stream-start among them, and keeps the last segment.
  while (EventPtr e{gst_harness_try_pull_event(h.get())}) {
    if (GST_EVENT_TYPE(e.get()) == GST_EVENT_SEGMENT) seen = std::move(e);
  }
  ASSERT_TRUE(seen);
  const GstSegment* downstream = nullptr;
  gst_event_parse_segment(seen.get(), &downstream);
  EXPECT_EQ(downstream->format, GST_FORMAT_TIME);
  // The stamps are already running times, so the segment sent on has to start at 0; with the old
  // start of 10 s they would be shifted a second time.
  EXPECT_EQ(downstream->start, 0u);
  EXPECT_EQ(downstream->time, 0u);
  EXPECT_EQ(gst_event_get_seqnum(seen.get()), seqnum);

  // A segment in another format is passed on and does not replace the stored one.
  GstSegment bytes;
  gst_segment_init(&bytes, GST_FORMAT_BYTES);
  gst_pad_push_event(h->srcpad, gst_event_new_segment(&bytes));
  ASSERT_EQ(gst_harness_push(h.get(), stamped(11 * GST_SECOND, 11 * GST_SECOND)), GST_FLOW_OK);
  out.reset(gst_harness_pull(h.get()));
  // 11 s - 10 s = 1 s shows that the time segment is still the one in use.
  EXPECT_EQ(GST_BUFFER_PTS(out.get()), GST_SECOND);
}

// An element without a "src" pad gets neither hook: what reaches its sink keeps its stamps, and no
// window of intervals is ever reported.
TEST_F(Timing, NoSourcePadMeansNoProbe) {
  Harness h(gst_harness_new("fakesink"));
  ManualClock clock;
  log::Capture logs;
  to_running_time(h->element);
  attach_cadence_probe(h->element, clock);
  std::vector<GstClockTime> seen;
  // A harness around a sink has no output to pull from, so the stamps are collected through
  // fakesink's handoff signal.
  g_object_set(h->element, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(h->element, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer* b, GstPad*, gpointer data) {
                     static_cast<std::vector<GstClockTime>*>(data)->push_back(GST_BUFFER_PTS(b));
                   }),
                   &seen);
  gst_harness_set_src_caps_str(h.get(), "application/x-rtp");
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  segment.start = 10 * GST_SECOND;
  gst_harness_push_event(h.get(), gst_event_new_segment(&segment));
  for (int i = 0; i < 3; ++i) {
    // Three steps of 6 s would each exceed the five-second window if a cadence probe were running.
    clock.advance(6s);
    ASSERT_EQ(gst_harness_push(h.get(), stamped(12 * GST_SECOND, GST_CLOCK_TIME_NONE)), GST_FLOW_OK);
  }
  // Running times would have been 12 s - 10 s = 2 s.
  EXPECT_EQ(seen, (std::vector<GstClockTime>(3, 12 * GST_SECOND)));
  EXPECT_TRUE(logs.records().empty()) << logs.text();
}

// Runs the cadence probe on an identity element under a hand-driven clock. `clock_` is declared
// before `h_` and so is destroyed after it, which keeps the clock alive as long as the element
// whose probe reads it.
class Cadence : public Timing {
 protected:
  void SetUp() override {
    Timing::SetUp();
    h_.reset(gst_harness_new("identity"));
    attach_cadence_probe(h_->element, clock_);
    gst_harness_set_src_caps_str(h_.get(), "application/x-rtp");
  }
  // Advances the clock by `ms` and pushes one buffer.
  void at(std::chrono::milliseconds ms) {
    clock_.advance(ms);
    ASSERT_EQ(gst_harness_push(h_.get(), gst_buffer_new()), GST_FLOW_OK);
    const BufferPtr pulled(gst_harness_pull(h_.get()));
  }
  // Other records may be captured too, so only those with the cadence message are kept, formatted
  // in full.
  std::vector<std::string> reports() const {
    std::vector<std::string> r;
    for (const auto& rec : logs_.records())
      if (rec.message == "ритм отправки, мс") r.push_back(log::format_record(rec));
    return r;
  }

  ManualClock clock_;
  Harness h_;
  log::Capture logs_;
};

// The first window lasts 4920 + 20 + 21 + 40 = 5001 ms and holds the intervals 20, 21 and 40. The
// second reaches exactly 5000 ms with 4999 + 1, which is not enough, and one more millisecond
// triggers the report. Its sorted intervals are 1, 1, 4999, so p50 and p90 are both 1.0.
TEST_F(Cadence, ReportsAfterStrictlyMoreThanFiveSeconds) {
  at(4920ms);  // the first buffer records no interval
  at(20ms);
  at(21ms);
  EXPECT_TRUE(reports().empty());
  at(40ms);  // 5001 ms since the window began
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0],
            "DEBUG lumora_media_core::webrtc: ритм отправки, мс label=звук n=3 p50=21.0 p90=21.0 max=40.0");

  // The next window starts at the report.
  at(4999ms);
  at(1ms);  // exactly 5 s: not yet
  EXPECT_EQ(reports().size(), 1u);
  at(1ms);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1],
            "DEBUG lumora_media_core::webrtc: ритм отправки, мс label=звук n=3 p50=1.0 p90=1.0 max=4999.0");
}

TEST_F(Cadence, AnEmptyWindowDoesNotRestart) {
  clock_.advance(6s);
  at(0ms);  // first buffer, past the window: nothing to report
  EXPECT_TRUE(reports().empty());
  // The window still counts from the beginning, so at 6010 ms the first interval is reported at
  // once. Had the empty window restarted, this buffer would be only 10 ms into a new one.
  at(10ms);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_NE(reports()[0].find("n=1 p50=10.0"), std::string::npos);
}

TEST_F(Timing, RetransmissionHistoryForEveryRtxSenderAddedBelowTheBin) {
  GstElement* outer = gst_bin_new(nullptr);
  const auto outer_ref = ElementRef::share(outer);
  // Called while the bin is still empty, so the setting has to reach elements added later,
  // including those inside a nested bin.
  keep_rtx_history(outer);
  GstElement* inner = gst_bin_new(nullptr);
  gst_bin_add(GST_BIN(outer), inner);
  GstElement* rtx = gst_element_factory_make("rtprtxsend", nullptr);
  GstElement* other = gst_element_factory_make("rtprtxsend", nullptr);
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  gst_bin_add(GST_BIN(inner), rtx);
  // A queue has no retransmission properties; adding one checks that other element types are left
  // out.
  gst_bin_add(GST_BIN(outer), queue);
  // Both start values differ from the expected ones, so a read that failed would show.
  guint packets = 1, ms = 0;
  g_object_get(rtx, "max-size-packets", &packets, "max-size-time", &ms, nullptr);
  EXPECT_EQ(packets, 0u);
  EXPECT_EQ(ms, 2500u);
  // One outside the bin is left alone.
  const auto other_ref = ElementRef::share(other);
  g_object_get(other, "max-size-packets", &packets, "max-size-time", &ms, nullptr);
  EXPECT_EQ(packets, 100u);
  EXPECT_EQ(ms, 0u);
}

TEST_F(Timing, RtcpSyncOnTheRtpbinInsideWebrtcbin) {
  log::Capture logs;
  GstElement* webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
  const auto webrtcbin_ref = ElementRef::share(webrtcbin);
  const auto rtpbin_ref = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin"));
  GstElement* rtpbin = rtpbin_ref.get();
  ASSERT_NE(rtpbin, nullptr);
  // Set to TRUE first so that the FALSE below can only come from the call under test.
  g_object_set(rtpbin, "rtcp-sync-send-time", TRUE, nullptr);
  sync_rtcp_to_capture_time(webrtcbin);
  gboolean send_time = TRUE;
  g_object_get(rtpbin, "rtcp-sync-send-time", &send_time, nullptr);
  EXPECT_FALSE(send_time);
  EXPECT_FALSE(logs.contains("rtpbin в webrtcbin не найден"));

  // A bin with no rtpbin inside must lead to the log message and nothing worse.
  const auto empty = ElementRef::share(gst_bin_new(nullptr));
  sync_rtcp_to_capture_time(empty.get());
  EXPECT_TRUE(
      logs.contains("rtpbin в webrtcbin не найден: SR по времени отправки, синхронизация звука невозможна"));
}

}  // namespace
}  // namespace lumora::media::webrtc
