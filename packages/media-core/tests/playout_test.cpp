#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/playout.hpp"

namespace lumora::media {
namespace {

using Bytes = std::vector<guint8>;

class Playout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }

  static Ref<GstRTPHeaderExtension> make(std::uint32_t min_ms, std::uint32_t max_ms) {
    auto ext = playout::make_extension(min_ms, max_ms);
    EXPECT_TRUE(ext) << ext.error();
    return ext ? std::move(*ext) : Ref<GstRTPHeaderExtension>();
  }

  static Bytes write(GstRTPHeaderExtension* ext, gsize room = 3) {
    gst_rtp_header_extension_set_id(ext, 2);
    std::array<guint8, 16> data{};
    BufferPtr out(gst_buffer_new());
    gssize n = gst_rtp_header_extension_write(ext, out.get(), GST_RTP_HEADER_EXTENSION_ONE_BYTE, out.get(),
                                              data.data(), room);
    if (n < 0) return {};
    return Bytes(data.begin(), data.begin() + n);
  }
};

TEST_F(Playout, RegisteredFactoryDescribesTheExtension) {
  const auto factory = Ref<GstElementFactory>::adopt(gst_element_factory_find(playout::kFactoryName));
  GstElementFactory* f = factory.get();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), GST_RANK_MARGINAL);
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME),
               "RTP Header Extension Playout Delay");
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS),
               "Network/Extension/RTPHeader");
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_DESCRIPTION),
               "Задержка показа на приёмнике (libwebrtc playout-delay)");
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_AUTHOR), "Lumora Tandem");
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_RTP_HEADER_EXTENSION_URI_METADATA_KEY),
               "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay");
  EXPECT_STREQ(g_type_name(gst_element_factory_get_element_type(f)), "LumoraRtpHdrExtPlayoutDelay");

  auto ext = make(0, 0);
  gst_rtp_header_extension_set_id(ext.get(), 2);
  BufferPtr buf(gst_buffer_new());
  EXPECT_EQ(gst_rtp_header_extension_get_max_size(ext.get(), buf.get()), 3u);
  EXPECT_EQ(gst_rtp_header_extension_get_supported_flags(ext.get()),
            GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
  // What the receiver sends back is accepted and ignored.
  const guint8 received[3] = {0x09, 0x60, 0xFA};
  EXPECT_TRUE(
      gst_rtp_header_extension_read(ext.get(), GST_RTP_HEADER_EXTENSION_ONE_BYTE, received, 3, buf.get()));
}

TEST_F(Playout, WritesDelaysInTensOfMilliseconds) {
  struct Case {
    std::uint32_t min_ms, max_ms;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, 0, {0x00, 0x00, 0x00}},         {1500, 2500, {0x09, 0x60, 0xFA}},
      {1505, 2509, {0x09, 0x60, 0xFA}},    // rounded down
      {100, 50, {0x00, 0xA0, 0x0A}},       // maximum raised to the minimum
      {40950, 40950, {0xFF, 0xFF, 0xFF}},  // largest the wire form carries
      {0, 40950, {0x00, 0x0F, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min_ms << "/" << c.max_ms);
    EXPECT_EQ(write(make(c.min_ms, c.max_ms).get()), c.bytes);
  }
  EXPECT_EQ(write(make(1500, 2500).get(), 2), Bytes{});  // too little room: nothing written
}

TEST_F(Playout, PropertiesKeepTheirRange) {
  auto ext = make(0, 0);
  guint min_ms = 1, max_ms = 1;
  g_object_get(ext.get(), "min-delay-ms", &min_ms, "max-delay-ms", &max_ms, nullptr);
  EXPECT_EQ(min_ms, 0u);
  EXPECT_EQ(max_ms, 0u);

  g_object_set(ext.get(), "max-delay-ms", 2500u, nullptr);
  g_object_set(ext.get(), "max-delay-ms", 40951u, nullptr);  // refused with a warning
  g_object_get(ext.get(), "max-delay-ms", &max_ms, nullptr);
  EXPECT_EQ(max_ms, 2500u);

  auto refused = playout::make_extension(0, 40951);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "value \"40951\" of type 'guint' is invalid or out of range for property 'max-delay-ms' of type "
            "'guint'");
}

TEST_F(Playout, TakesItsAttributesFromSdpCaps) {
  auto ext = make(0, 0);
  gst_rtp_header_extension_set_id(ext.get(), 2);
  struct Case {
    const char* caps;
    bool accepted;
  };
  const Case cases[] = {
      {"application/x-rtp,extmap-2=(string)http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", true},
      {"application/x-rtp,extmap-2=(string)urn:ietf:params:rtp-hdrext:toffset", false},
  };
  for (const Case& c : cases) {
    CapsPtr caps(gst_caps_from_string(c.caps));
    ASSERT_TRUE(caps) << c.caps;
    EXPECT_EQ(gst_rtp_header_extension_set_attributes_from_caps(ext.get(), caps.get()), c.accepted) << c.caps;
  }
}

// One H.264 access unit in byte-stream form: SPS, PPS and a small IDR slice.
GstBuffer* access_unit(GstClockTime pts) {
  static const guint8 au[] = {0,    0,    0,    1,    0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05,
                              0x07, 0xEC, 0x04, 0x40, 0,    0,    0,    1,    0x68, 0xCE,
                              0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x00,
                              0x33, 0xFF, 0xFE, 0xF6, 0xF0, 0xFE, 0x05, 0x36, 0x56, 0x04};
  GstBuffer* buf = gst_buffer_new_memdup(au, sizeof au);
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DTS(buf) = pts;
  return buf;
}

Bytes extension_of(GstBuffer* rtp_buffer, guint8 id) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(rtp_buffer, GST_MAP_READ, &rtp)) return {};
  gpointer data = nullptr;
  guint size = 0;
  Bytes out;
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size))
    out.assign(static_cast<guint8*>(data), static_cast<guint8*>(data) + size);
  gst_rtp_buffer_unmap(&rtp);
  return out;
}

// Pushes one access unit and returns the extension data of every packet that came out.
std::vector<Bytes> packetize(GstHarness* h, GstClockTime pts) {
  EXPECT_EQ(gst_harness_push(h, access_unit(pts)), GST_FLOW_OK);
  std::vector<Bytes> out;
  for (guint n = gst_harness_buffers_in_queue(h); n > 0; --n) {
    BufferPtr packet(gst_harness_pull(h));
    out.push_back(extension_of(packet.get(), 2));
  }
  return out;
}

TEST_F(Playout, PayloaderCarriesTheExtensionInEveryPacket) {
  const testing::HarnessPtr harness(gst_harness_new("rtph264pay"));
  GstHarness* h = harness.get();
  g_object_set(h->element, "mtu", 1200u, "config-interval", -1, nullptr);
  auto ext = make(1500, 2500);
  gst_rtp_header_extension_set_id(ext.get(), 2);
  g_signal_emit_by_name(h->element, "add-extension", ext.get());
  gst_harness_set_src_caps_str(h, "video/x-h264,stream-format=byte-stream,alignment=au,width=320,height=240");

  auto first = packetize(h, 0);
  EXPECT_FALSE(first.empty());
  for (const Bytes& ext_data : first) EXPECT_EQ(ext_data, (Bytes{0x09, 0x60, 0xFA}));

  // A change takes effect from the next packet on.
  g_object_set(ext.get(), "min-delay-ms", 0u, "max-delay-ms", 0u, nullptr);
  auto second = packetize(h, GST_SECOND / 30);
  EXPECT_FALSE(second.empty());
  for (const Bytes& ext_data : second) EXPECT_EQ(ext_data, (Bytes{0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace lumora::media
