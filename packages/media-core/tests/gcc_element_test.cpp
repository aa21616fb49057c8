#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "lumora/media/gcc/element.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/init.hpp"

namespace lumora::media::gcc {
namespace {

constexpr const char* kCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
    "extmap-3=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

std::uint16_t twcc_seq_of(GstBuffer* buf);

// The element keeps time on the system clock (as the RTP session stamps send times with it): the
// harness's test clock put in its place before the element starts lets each test step time exactly.
class GccElement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
  void TearDown() override {
    if (h_) gst_harness_teardown(h_);
    gst_system_clock_set_default(nullptr);
  }

  GstHarness* harness() {
    h_ = gst_harness_new_empty();
    clock_ = Ref<GstTestClock>::adopt(gst_harness_get_testclock(h_));
    gst_test_clock_set_time(clock(), 1000 * GST_SECOND);
    gst_system_clock_set_default(GST_CLOCK(clock()));
    static GstStaticPadTemplate harness_src =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    static GstStaticPadTemplate harness_sink =
        GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
    const auto element = ElementRef::share(gst_element_factory_make(kElementName, nullptr));
    gst_harness_add_element_full(h_, element.get(), &harness_src, "sink", &harness_sink, "src");
    return h_;
  }

  GstTestClock* clock() const { return clock_.get(); }
  GstClockTime now() const { return gst_clock_get_time(GST_CLOCK(clock())); }

  struct Paced {
    std::vector<std::uint16_t> seqs;
    std::vector<GstClockTime> times;  // when each left the element
  };
  // Pulls `n` buffers, releasing each wait of the pacer on the clock as it comes.
  Paced pull_paced(GstHarness* h, std::size_t n) {
    Paced out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.seqs.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (GstBuffer* b = gst_harness_try_pull(h)) {
        out.seqs.push_back(twcc_seq_of(b));
        out.times.push_back(now());
        gst_buffer_unref(b);
      } else if (gst_test_clock_timed_wait_for_multiple_pending_ids(clock(), 1, 20, nullptr)) {
        gst_harness_crank_single_clock_wait(h);
      }
    }
    return out;
  }

 private:
  GstHarness* h_ = nullptr;
  Ref<GstTestClock> clock_;
};

GstBuffer* rtp_packet(std::uint16_t twcc_seq, guint payload = 1188) {
  GstBuffer* buf = gst_rtp_buffer_new_allocate(payload, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buf, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type(&rtp, 96);
  gst_rtp_buffer_set_seq(&rtp, static_cast<guint16>(twcc_seq + 1000));
  const guint8 ext[2] = {static_cast<guint8>(twcc_seq >> 8), static_cast<guint8>(twcc_seq & 0xff)};
  gst_rtp_buffer_add_extension_onebyte_header(&rtp, 3, ext, 2);
  gst_rtp_buffer_unmap(&rtp);
  return buf;
}

std::uint16_t twcc_seq_of(GstBuffer* buf) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp);
  gpointer data = nullptr;
  guint size = 0;
  gst_rtp_buffer_get_extension_onebyte_header(&rtp, 3, 0, &data, &size);
  const auto* b = static_cast<const guint8*>(data);
  const auto seq = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  gst_rtp_buffer_unmap(&rtp);
  return seq;
}

// The upstream event the RTP session sends for one feedback message.
GstEvent* feedback(std::uint16_t first, int count, bool lost, guint64 remote_ns) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* packets = g_value_array_new(count);
  for (int i = 0; i < count; ++i) {
    GstStructure* p = gst_structure_new(
        "RTPTWCCPacket", "seqnum", G_TYPE_UINT, static_cast<guint>(first + i), "local-ts", G_TYPE_UINT64,
        guint64{1'000'000'000} + i * 1'000'000, "remote-ts", G_TYPE_UINT64,
        lost ? GST_CLOCK_TIME_NONE : remote_ns + i * 1'000'000, "payload-type", G_TYPE_UCHAR, guchar{96},
        "size", G_TYPE_UINT, 1188u, "lost", G_TYPE_BOOLEAN, lost, nullptr);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    gst_value_set_structure(&v, p);
    g_value_array_append(packets, &v);
    g_value_unset(&v);
    gst_structure_free(p);
  }
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  GValue arr = G_VALUE_INIT;
  g_value_init(&arr, g_value_array_get_type());
  g_value_take_boxed(&arr, packets);
  gst_structure_take_value(s, "packets", &arr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
}

guint uint_prop(GstElement* e, const char* name) {
  guint v = 0;
  g_object_get(e, name, &v, nullptr);
  return v;
}

void count_notify(GObject*, GParamSpec*, gpointer counter) { ++*static_cast<std::atomic<int>*>(counter); }

TEST_F(GccElement, FactoryPadsAndBounds) {
  // Media start-up registers it in its static plug-in.
  GstElementFactory* factory = gst_element_factory_find(kElementName);
  ASSERT_NE(factory, nullptr);
  EXPECT_STREQ(gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory)), "lumorartp");
  gst_object_unref(factory);

  struct Case {
    guint min, max, start;
    guint expected;
  };
  for (const Case c :
       {Case{1'500'000, 8'000'000, 4'800'000, 4'800'000}, Case{1'500'000, 2'500'000, 900'000, 1'500'000},
        Case{300'000, 2'000'000, 5'000'000, 2'000'000}, Case{3'000'000, 1'000'000, 2'000'000, 3'000'000}}) {
    SCOPED_TRACE(c.start);
    GstElement* e = gst_element_factory_make(kElementName, nullptr);
    ASSERT_NE(e, nullptr);
    for (const char* name : {"sink", "src"}) {
      GstPad* pad = gst_element_get_static_pad(e, name);
      EXPECT_NE(pad, nullptr) << name;
      if (pad) gst_object_unref(pad);
    }
    std::atomic<int> notified{0};
    g_signal_connect(e, "notify::estimated-bitrate", G_CALLBACK(count_notify), &notified);
    g_object_set(e, "min-bitrate", c.min, "max-bitrate", c.max, "estimated-bitrate", c.start, nullptr);
    EXPECT_EQ(uint_prop(e, "min-bitrate"), c.min);
    EXPECT_EQ(uint_prop(e, "estimated-bitrate"), c.expected);
    EXPECT_GE(notified.load(), 1);
    // Setting the same value again is no change.
    const int before = notified.load();
    g_object_set(e, "estimated-bitrate", uint_prop(e, "estimated-bitrate"), nullptr);
    EXPECT_EQ(notified.load(), before);
    gst_object_unref(e);
  }
}

TEST_F(GccElement, PacesWithoutLosingOrReordering) {
  GstHarness* h = harness();
  g_object_set(h->element, "min-bitrate", 100'000u, "estimated-bitrate", 1'000'000u, nullptr);
  gst_harness_set_src_caps_str(h, kCaps);
  constexpr std::size_t kPackets = 40;
  const GstClockTime start = now();
  for (std::size_t i = 0; i < kPackets; ++i)
    ASSERT_EQ(gst_harness_push(h, rtp_packet(static_cast<std::uint16_t>(i))), GST_FLOW_OK);
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  const Paced paced = pull_paced(h, kPackets);
  ASSERT_EQ(paced.seqs.size(), kPackets);
  for (std::size_t i = 0; i < kPackets; ++i) EXPECT_EQ(paced.seqs[i], i);
  // 40 packets of 1200 bytes at 1.5 × 1 Mbit/s take 256 ms; 5 ms of credit let the first go at
  // once, and the queue's 250 ms bound raises the rate a little while it is that full.
  const double elapsed = double(paced.times.back() - start) / GST_SECOND;
  EXPECT_GE(elapsed, 0.24);
  EXPECT_LE(elapsed, 0.256);
  for (std::size_t i = 1; i < kPackets; ++i) EXPECT_GE(paced.times[i], paced.times[i - 1]);
  EXPECT_LT(paced.times[kPackets / 2] - start, paced.times.back() - start) << "spread, not a burst";
  // The events ahead of the buffers (stream start, caps, segment), then the end of stream.
  bool eos = false;
  for (int i = 0; i < 8 && !eos; ++i) {
    GstEvent* ev = gst_harness_pull_event(h);
    if (!ev) break;
    eos = GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
    gst_event_unref(ev);
  }
  EXPECT_TRUE(eos);
}

// A receiver behind a full link asks again and again for what it misses; the repairs may add a
// share of the estimate to the media, and no more, while the media itself is never held back.
TEST_F(GccElement, RetransmissionsGetAShareOfTheEstimate) {
  GstHarness* h = harness();
  g_object_set(h->element, "min-bitrate", 100'000u, "estimated-bitrate", 1'000'000u, nullptr);
  gst_harness_set_src_caps_str(h, kCaps);
  // A quarter of 1 Mbit/s for 250 ms is 7812 bytes: six repairs of 1208 bytes at once.
  constexpr std::size_t kMedia = 20, kRepairs = 20, kRepairsSent = 6;
  for (std::size_t i = 0; i < kMedia + kRepairs; ++i) {
    GstBuffer* b = rtp_packet(static_cast<std::uint16_t>(i));
    if (i % 2 == 1) GST_BUFFER_FLAG_SET(b, GST_RTP_BUFFER_FLAG_RETRANSMISSION);
    ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
  }
  const Paced paced = pull_paced(h, kMedia + kRepairsSent);
  ASSERT_EQ(paced.seqs.size(), kMedia + kRepairsSent);
  std::size_t media = 0;
  for (std::uint16_t seq : paced.seqs) media += seq % 2 == 0;
  EXPECT_EQ(media, kMedia);
  // The first repairs are the ones that went.
  EXPECT_EQ(paced.seqs[1], 1);
  EXPECT_EQ(paced.seqs[11], 11);
  EXPECT_EQ(paced.seqs[12], 12);
  EXPECT_EQ(paced.seqs[13], 14);
  // Everything queued ahead of the end of stream has left once it comes out: no repair is late.
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
  GstEvent* ev = nullptr;
  while ((ev = gst_harness_pull_event(h)) && GST_EVENT_TYPE(ev) != GST_EVENT_EOS) gst_event_unref(ev);
  ASSERT_NE(ev, nullptr);
  gst_event_unref(ev);
  EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
}

TEST_F(GccElement, FeedbackOfHeavyLossLowersTheEstimate) {
  GstHarness* h = harness();
  g_object_set(h->element, "min-bitrate", 100'000u, "max-bitrate", 8'000'000u, "estimated-bitrate",
               4'000'000u, nullptr);
  std::atomic<int> notified{0};
  g_signal_connect(h->element, "notify::estimated-bitrate", G_CALLBACK(count_notify), &notified);
  gst_harness_set_src_caps_str(h, kCaps);
  for (int i = 0; i < 60; ++i) gst_harness_push(h, rtp_packet(static_cast<std::uint16_t>(i)));
  ASSERT_EQ(pull_paced(h, 60).seqs.size(), 60u);

  ASSERT_TRUE(gst_harness_push_upstream_event(h, feedback(0, 30, false, 5'000'000'000)));
  gst_test_clock_advance_time(clock(), 250 * GST_MSECOND);
  ASSERT_TRUE(gst_harness_push_upstream_event(h, feedback(30, 30, true, 0)));
  EXPECT_LT(uint_prop(h->element, "estimated-bitrate"), 4'000'000u);
  EXPECT_GE(notified.load(), 1);

  // The feedback goes on upstream for whoever else wants it.
  int forwarded = 0;
  while (GstEvent* ev = gst_harness_try_pull_upstream_event(h)) {
    forwarded += gst_event_has_name(ev, "RTPTWCCPackets");
    gst_event_unref(ev);
  }
  EXPECT_EQ(forwarded, 2);
}

}  // namespace
}  // namespace lumora::media::gcc
