// Encoder choice, property tables, bitrate changes and key-frame requests. Runs with
// G_DEBUG=fatal-warnings, so any out-of-range or mistyped property write aborts the test.

#include "lumora/media/encoder.hpp"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "fake_encoders.hpp"
#include "lumora/core/log.hpp"
#include "lumora/media/init.hpp"

namespace lumora::media {
namespace {

using testing::OnlyFactories;
using testing::property_text;

// Checks how an H.264 encoder is chosen, configured and driven, using registered fake encoders
// next to real encoding runs. The selection tests limit which encoders can be found, then compare
// the choice and the captured warnings. The configuration tests build an encoder from its info and
// settings and compare its properties as text. The last tests push frames through a pipeline and
// read the profile and key-frame flags from the output. The log filter and one environment
// variable are process-wide state, so the fixture sets or clears them around each test.
constexpr std::string_view kSoftwareWarning =
    "аппаратный энкодер не найден — программное кодирование (FR-023: ожидайте высокую нагрузку CPU)";
constexpr std::string_view kFallbackWarning = "запрошенный энкодер недоступен, выбираем по рангу";

class EncoderTest : public ::testing::Test {
 protected:
  // GStreamer has to be initialised before element factories can be registered, so init comes
  // first. Both steps run once for the suite.
  static void SetUpTestSuite() {
    ASSERT_TRUE(init());
    testing::register_fake_encoders();
  }
  // Debug level is needed because the record about a skipped property is logged at that level and
  // would otherwise not reach a capture.
  void SetUp() override { log::set_filter(*log::Filter::parse("debug")); }
  // Runs even when a test stops at a failed assertion. A leftover LUMORA_X264_OPTIONS would change
  // the option-string that the property table test expects to be plain "scenecut=0".
  void TearDown() override {
    log::set_filter(log::Filter::default_filter());
    unsetenv("LUMORA_X264_OPTIONS");
  }

  // Keeps warnings from the encoder target and drops the rest, so tests can compare the whole
  // list, order included, without being disturbed by debug records or other modules.
  static std::vector<std::string> warnings(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == log::Level::warn && r.target == "lumora_media_core::encoder") out.push_back(r.message);
    }
    return out;
  }
};

// The rank is the position in the candidate list, and a lower number is preferred. Names match
// case-sensitively, so "X264ENC" counts as unknown and gets the largest 64-bit rank and no
// hardware flag, just like the empty name.
TEST_F(EncoderTest, InfoComesFromTheCandidateList) {
  struct Case {
    std::string name;
    std::uint64_t rank;
    bool hardware;
  } cases[] = {
      {"nvh264enc", 0, true},     {"amfh264enc", 1, true},        {"qsvh264enc", 2, true},
      {"vtenc_h264_hw", 3, true}, {"vah264enc", 4, true},         {"x264enc", 5, false},
      {"openh264enc", 6, false},  {"X264ENC", UINT64_MAX, false}, {"", UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder::info(c.name), (EncoderInfo{c.name, c.hardware, c.rank})) << c.name;
  }
}

// The rank of an unknown encoder must be written with all its digits; passing through a double
// would round 18446744073709551615.
TEST_F(EncoderTest, InfoJson) {
  EXPECT_EQ(json::to_json(encoder::info("x264enc")), R"({"name":"x264enc","hardware":false,"rank":5})");
  EXPECT_EQ(json::to_json(std::vector<EncoderInfo>{encoder::info("nvh264enc"), encoder::info("other")}),
            R"([{"name":"nvh264enc","hardware":true,"rank":0},)"
            R"({"name":"other","hardware":false,"rank":18446744073709551615}])");
}

// An available request wins over rank: openh264enc is taken although nvh264enc is installed.
// Without a request the lowest rank wins, so qsvh264enc (2) beats vah264enc (4) and x264enc (5).
// An unavailable request logs the fallback warning first, and the software warning follows if the
// encoder then chosen is not hardware.
TEST_F(EncoderTest, SelectPrefersTheRequestThenRankAndWarnsAboutSoftware) {
  struct Case {
    std::initializer_list<std::string_view> installed;
    std::optional<std::string_view> requested;
    std::string chosen;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"x264enc", "openh264enc"}, std::nullopt, "x264enc", {std::string(kSoftwareWarning)}},
      {{"openh264enc", "nvh264enc"}, "openh264enc", "openh264enc", {std::string(kSoftwareWarning)}},
      {{"vah264enc", "qsvh264enc", "x264enc"}, std::nullopt, "qsvh264enc", {}},
      {{"vah264enc", "x264enc"}, "nosuchenc", "vah264enc", {std::string(kFallbackWarning)}},
      {{"openh264enc"},
       "nvh264enc",
       "openh264enc",
       {std::string(kFallbackWarning), std::string(kSoftwareWarning)}},
      // A requested factory outside the candidate list is taken as it is.
      {{"x264enc"}, "videotestsrc", "videotestsrc", {std::string(kSoftwareWarning)}},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so each case sees its own set of encoders. It must exist before
    // select looks for them.
    OnlyFactories only(c.installed);
    log::Capture capture;
    auto chosen = encoder::select(c.requested);
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    // Compares name, hardware flag and rank together. For videotestsrc this means the largest rank
    // and no hardware flag, which is also why that case expects the software warning.
    EXPECT_EQ(*chosen, encoder::info(c.chosen));
    EXPECT_EQ(warnings(capture), c.warnings) << c.chosen;
    // The fallback warning text alone does not say what was asked for, so the requested name must
    // appear as a field in the log.
    if (c.requested && !c.warnings.empty() && c.warnings[0] == kFallbackWarning) {
      EXPECT_TRUE(capture.contains(fmt::format("encoder={}", *c.requested)));
    }
  }
}

// With the same single encoder, select would log the software warning; this variant makes the
// choice silently.
TEST_F(EncoderTest, SelectByRankDoesNotWarnAboutSoftware) {
  OnlyFactories only({"x264enc"});
  log::Capture capture;
  auto chosen = encoder::select_by_rank(std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "x264enc");
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(EncoderTest, SelectFailsWhenNoEncoderExists) {
  OnlyFactories only({});
  // A request changes nothing when no candidate is available: both calls end in the same error,
  // which lists the candidates in rank order.
  for (auto requested : {std::optional<std::string_view>(), std::optional<std::string_view>("nvh264enc")}) {
    auto chosen = encoder::select(requested);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().to_string(),
              "ни один H.264-энкодер не найден: [\"nvh264enc\", \"amfh264enc\", \"qsvh264enc\", "
              "\"vtenc_h264_hw\", \"vah264enc\", \"x264enc\", \"openh264enc\"]");
  }
  // Listing treats the same situation as an empty result, not as an error.
  EXPECT_TRUE(encoder::list_available().empty());
}

TEST_F(EncoderTest, ListAvailableKeepsRankOrder) {
  // The names are given out of rank order on purpose, so returning them as given would fail.
  OnlyFactories only({"openh264enc", "vah264enc", "nvh264enc"});
  auto list = encoder::list_available();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], encoder::info("nvh264enc"));
  EXPECT_EQ(list[1], encoder::info("vah264enc"));
  EXPECT_EQ(list[2], encoder::info("openh264enc"));
}

using Properties = std::map<std::string, std::string>;

// Compares just the listed properties, so a case may name a few and leave the others unchecked.
void expect_properties(GstElement* element, const Properties& expected, const std::string& label) {
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(property_text(element, name.c_str()), value) << label << " " << name;
  }
}

// The key-frame interval in frames is the rate times the seconds: 30 x 2 = 60. A product of zero
// becomes 1, whether the rate (x264enc with 0 fps) or the interval (openh264enc with 0 seconds) is
// zero. The bitrate stays in kbit/s except for openh264enc, which takes bit/s, so 4000 becomes
// 4000000.
TEST_F(EncoderTest, BuildSetsEachEncodersTable) {
  // The settings are, in order, the bitrate in kbit/s, frames per second and seconds between key
  // frames. Limits differ by encoder: 60 x 60 = 3600 frames is cut to 1024 for vah264enc, while 60
  // x 10000 = 600000 is cut to 65535 for qsvh264enc. For x264enc, 60 x 40000000 = 2400000000
  // passes the signed 32-bit maximum and stops there.
  struct Case {
    std::string name;
    EncoderSettings settings;
    Properties expected;
  } cases[] = {
      {"x264enc",
       {4000, 30, 2},
       {{"tune", "zerolatency"},
        {"speed-preset", "veryfast"},
        {"bitrate", "4000"},
        {"key-int-max", "60"},
        {"bframes", "0"},
        {"sliced-threads", "true"},
        {"threads", "0"},
        {"vbv-buf-capacity", "250"},
        {"byte-stream", "true"},
        {"option-string", "scenecut=0"}}},
      {"x264enc", {4000, 0, 10}, {{"key-int-max", "1"}}},
      {"openh264enc",
       {4000, 30, 10},
       {{"bitrate", "4000000"},
        {"gop-size", "300"},
        {"rate-control", "bitrate"},
        {"usage-type", "screen"},
        {"complexity", "low"}}},
      {"openh264enc", {5000000, 30, 0}, {{"bitrate", "4294967295"}, {"gop-size", "1"}}},
      {"nvh264enc",
       {4000, 30, 2},
       {{"preset", "low-latency-hq"},
        {"rc-mode", "cbr"},
        {"zerolatency", "true"},
        {"bframes", "0"},
        {"bitrate", "4000"},
        {"gop-size", "60"}}},
      {"amfh264enc",
       {4000, 30, 2},
       {{"usage", "ultra-low-latency"}, {"rate-control", "cbr"}, {"bitrate", "4000"}, {"gop-size", "60"}}},
      {"qsvh264enc",
       {4000, 30, 2},
       {{"rate-control", "cbr"},
        {"bitrate", "4000"},
        {"gop-size", "60"},
        {"b-frames", "0"},
        {"low-latency", "<missing>"},
        {"target-usage", "7"}}},
      {"vah264enc",
       {4000, 30, 2},
       {{"rate-control", "cbr"}, {"bitrate", "4000"}, {"key-int-max", "60"}, {"b-frames", "0"}}},
      {"vtenc_h264_hw",
       {4000, 30, 2},
       {{"realtime", "true"},
        {"allow-frame-reordering", "false"},
        {"bitrate", "4000"},
        {"max-keyframe-interval", "60"}}},
      // Out-of-range values land on the nearest end of the property's range.
      {"x264enc", {0, 60, 40000000}, {{"bitrate", "1"}, {"key-int-max", "2147483647"}}},
      {"qsvh264enc", {100000, 60, 10000}, {{"bitrate", "65535"}, {"gop-size", "65535"}}},
      {"vah264enc", {5000000, 60, 60}, {{"bitrate", "2048000"}, {"key-int-max", "1024"}}},
  };
  for (const auto& c : cases) {
    auto element = encoder::build(encoder::info(c.name), c.settings);
    ASSERT_TRUE(element) << c.name << ": " << element.error().to_string();
    expect_properties(element->get(), c.expected, c.name);
  }
}

TEST_F(EncoderTest, MissingHardwarePropertyIsSkippedWithADebugLog) {
  log::Capture capture;
  auto element = encoder::build(encoder::info("qsvh264enc"), {4000, 30, 2});
  ASSERT_TRUE(element);
  auto records = capture.records();
  int skipped = 0;
  for (const auto& r : records) {
    // Other debug records may be captured too, so records are picked by their message and counted.
    // Exactly one is expected, for low-latency.
    if (r.message != "свойство отсутствует, пропуск") continue;
    ++skipped;
    EXPECT_EQ(r.level, log::Level::debug);
    EXPECT_EQ(r.target, "lumora_media_core::capture");
    EXPECT_TRUE(capture.contains("property=low-latency"));
  }
  EXPECT_EQ(skipped, 1);
}

// select accepts a factory outside the candidate list, but build has no property table for it and
// refuses. A known encoder whose factory cannot be found fails separately, with an error that
// names it.
TEST_F(EncoderTest, BuildRejectsAnUnknownEncoderAndAMissingFactory) {
  auto unknown = encoder::build(encoder::info("videotestsrc"), {4000, 30, 2});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "неизвестный энкодер videotestsrc");

  // Hidden only now, so the refusal above cannot be due to an absent factory.
  OnlyFactories only({});
  auto missing = encoder::build(encoder::info("x264enc"), {4000, 30, 2});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("x264enc"), std::string::npos);
}

// The variable's text is trimmed and appended after the built-in "scenecut=0" with a colon.
// Trimming covers Unicode spaces such as U+00A0 and U+2003, not just ASCII ones. Text that is
// empty, all spaces or not valid UTF-8 is ignored without a warning.
TEST_F(EncoderTest, X264OptionsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string options;
    bool logged;
  } cases[] = {
      {std::nullopt, "scenecut=0", false},
      {"", "scenecut=0", false},
      {" \t \n", "scenecut=0", false},
      {"\xff\xfe", "scenecut=0", false},
      {"\u00a0\u3000", "scenecut=0", false},
      {"  ref=1:weightp=0 ", "scenecut=0:ref=1:weightp=0", true},
      {"\u2003ref=1\u00a0\t", "scenecut=0:ref=1", true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("LUMORA_X264_OPTIONS", c.value->c_str(), 1);
    } else {
      // Also drops a value inherited from the environment the tests were started in.
      unsetenv("LUMORA_X264_OPTIONS");
    }
    log::Capture capture;
    auto element = encoder::build(encoder::info("x264enc"), {4000, 30, 2});
    ASSERT_TRUE(element);
    EXPECT_EQ(property_text(element->get(), "option-string"), c.options);
    auto logged = warnings(capture);
    if (c.logged) {
      ASSERT_EQ(logged, std::vector<std::string>{"x264: дополнение из LUMORA_X264_OPTIONS"});
      // Taking the last record requires that the build logs nothing after this warning.
      const auto fields = capture.records().back().fields;
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0].key, "options");
      // The log carries the raw value with its surrounding spaces, unlike the option-string, which
      // gets the trimmed text.
      EXPECT_EQ(fields[0].value, *c.value);
    } else {
      EXPECT_TRUE(logged.empty()) << capture.text();
    }
  }
}

// The unit and limits match those used at build time. For openh264enc 2500 kbit/s becomes 2500000,
// and 5000000 kbit/s would be 5000000000 bit/s, so it stops at the 32-bit maximum instead of
// wrapping. Zero is raised to 1 for x264enc, whose range starts there, but stays 0 for openh264enc
// and amfh264enc.
TEST_F(EncoderTest, SetBitrateUsesEachEncodersUnitAndRange) {
  struct Case {
    std::string name;
    std::uint32_t kbps;
    std::string expected;
  } cases[] = {
      {"x264enc", 2500, "2500"},       {"x264enc", 0, "1"},
      {"x264enc", 5000000, "2048000"}, {"openh264enc", 2500, "2500000"},
      {"openh264enc", 0, "0"},         {"openh264enc", 5000000, "4294967295"},
      {"nvh264enc", 2500, "2500"},     {"nvh264enc", 5000000, "2048000"},
      {"qsvh264enc", 100000, "65535"}, {"vtenc_h264_hw", 4294967295u, std::to_string(G_MAXUINT / 1000)},
      {"amfh264enc", 0, "0"},
  };
  for (const auto& c : cases) {
    auto info = encoder::info(c.name);
    // Built with 4000 kbit/s, which no case expects back, so a set_bitrate that did nothing would
    // be noticed.
    auto element = encoder::build(info, {4000, 30, 2});
    ASSERT_TRUE(element) << c.name;
    encoder::set_bitrate(element->get(), info, c.kbps);
    EXPECT_EQ(property_text(element->get(), "bitrate"), c.expected) << c.name << " " << c.kbps;
  }
}

// Encodes `frames` test frames given as `input_format` and returns the H.264 profile and whether
// a frame after frame `request_at` is a key frame; the key frame is requested there when `request`.
struct EncodeResult {
  // Stays empty when no sample arrives or the caps have no profile field.
  std::string profile;
  bool keyframe_after_request = false;
};

EncodeResult encode(const std::string& name, const std::string& input_format, bool raw_filter, int frames,
                    int request_at, bool request) {
  EncodeResult result;
  auto info = encoder::info(name);
  // The pipeline reference is the one that keeps the raw element pointers below valid after they
  // are added to the bin.
  const auto pipeline_ref = ElementRef::share(gst_pipeline_new(nullptr));
  GstElement* pipeline = pipeline_ref.get();
  GstElement* src = gst_element_factory_make("videotestsrc", nullptr);
  g_object_set(src, "num-buffers", frames, nullptr);
  GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
  CapsPtr raw(gst_caps_from_string(
      fmt::format("video/x-raw,format={},width=320,height=240,framerate=30/1", input_format).c_str()));
  g_object_set(caps, "caps", raw.get(), nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  auto filter = encoder::build_raw_filter(info);
  auto enc = encoder::build(info, {1000, 30, 10});
  GstElement* parse = gst_element_factory_make("h264parse", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // Without clock sync the run is as fast as encoding allows. The one-buffer queue blocks the
  // streaming thread when full, so the encoder cannot finish all the frames before the key-frame
  // request is made.
  g_object_set(sink, "sync", FALSE, "max-buffers", 1, nullptr);
  EXPECT_TRUE(filter && enc);
  if (!filter || !enc) return result;
  gst_bin_add_many(GST_BIN(pipeline), src, caps, convert, enc->get(), parse, sink, nullptr);
  // The filter is built in either case but joins the pipeline only when it is also linked. Without
  // it, videoconvert and the encoder agree on a raw format by themselves.
  if (raw_filter) {
    gst_bin_add(GST_BIN(pipeline), filter->get());
    EXPECT_TRUE(gst_element_link_many(src, caps, convert, filter->get(), enc->get(), parse, sink, nullptr));
  } else {
    EXPECT_TRUE(gst_element_link_many(src, caps, convert, enc->get(), parse, sink, nullptr));
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (int i = 0; i < frames; ++i) {
    // Returns null after ten seconds without a sample or at end of stream, and the result then
    // holds what was gathered so far.
    SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND));
    if (!sample) break;
    if (i == 0) {
      // The structure and the profile string belong to the sample's caps, so the text is copied
      // into the result before the sample is released.
      const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0);
      const char* profile = gst_structure_get_string(s, "profile");
      result.profile = profile ? profile : "";
    }
    // A buffer without the delta flag is a key frame. The comparison is strict because frame
    // request_at was encoded before the request: with 30 frames and a request at 10, indexes 11 to
    // 29 are examined.
    if (i > request_at &&
        !GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample.get()), GST_BUFFER_FLAG_DELTA_UNIT)) {
      result.keyframe_after_request = true;
    }
    sample.reset();
    if (i == request_at && request) encoder::request_keyframe(enc->get());
  }
  // Elements must be back in the NULL state before their last reference goes away, so this
  // precedes the release of the pipeline.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return result;
}

// Left to negotiate, x264enc keeps full chroma for BGRx input and produces a 4:4:4 profile. The
// raw filter forces 4:2:0 first, as I420 for the two software encoders and NV12 for the hardware
// candidates.
TEST_F(EncoderTest, RawFilterGivesA420ProfileForRgbInput) {
  EXPECT_EQ(encoder::raw_format(encoder::info("x264enc")), "I420");
  EXPECT_EQ(encoder::raw_format(encoder::info("openh264enc")), "I420");
  for (const auto& c : encoder::kCandidates) {
    if (c.hardware) {
      EXPECT_EQ(encoder::raw_format(encoder::info(c.name)), "NV12") << c.name;
    }
  }
  struct Case {
    std::string encoder;
    bool filter;
    std::string profile;
  } cases[] = {
      {"x264enc", false, "high-4:4:4"},
      {"x264enc", true, "high"},
      {"openh264enc", true, "constrained-baseline"},
  };
  for (const auto& c : cases) {
    // One frame is enough, as the profile is read from the first sample's caps.
    EXPECT_EQ(encode(c.encoder, "BGRx", c.filter, 1, 0, false).profile, c.profile)
        << c.encoder << " " << c.filter;
  }
}

TEST_F(EncoderTest, KeyframeRequestReachesTheEncoder) {
  // The GOP is 300 frames, so a key frame within the next 20 comes from the request.
  EXPECT_TRUE(encode("x264enc", "I420", true, 30, 10, true).keyframe_after_request);
  // The same run without a request shows that no key frame turns up by itself in that span.
  EXPECT_FALSE(encode("x264enc", "I420", true, 30, 10, false).keyframe_after_request);
}

// A lone fakesink has no src pad and no upstream peer, so the event finds no taker. The explicit
// element name is what the log's encoder field must show.
TEST_F(EncoderTest, RefusedKeyframeRequestIsLogged) {
  const auto sink_ref = ElementRef::share(gst_element_factory_make("fakesink", "sink-without-src"));
  GstElement* sink = sink_ref.get();
  log::Capture capture;
  encoder::request_keyframe(sink);
  EXPECT_EQ(warnings(capture), std::vector<std::string>{"force-key-unit не принят"});
  EXPECT_TRUE(capture.contains("encoder=sink-without-src"));
}

}  // namespace
}  // namespace lumora::media
