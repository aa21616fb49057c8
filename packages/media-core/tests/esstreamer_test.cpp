/*
 * Runs EsStreamer against real GStreamer pipelines. create() gives a streamer and the receiving
 * end of its events; after start() encoded frames arrive as events or, once a frame sink is set,
 * through that callback on the streaming threads. Some tests skip the capture side: they post
 * messages on the bus by hand or push buffers straight into an appsink. The rest hide element
 * factories to make the build fail, or restart the streamer many times to look for leaked
 * pipelines and descriptors.
 */
#include "lumora/media/esstreamer.hpp"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lumora/core/log.hpp"
#include "lumora/media/init.hpp"
#include "lumora/testing/process.hpp"
#include "registry.hpp"
#include "webrtc_peer.hpp"

namespace lumora::media {
namespace {

using namespace std::chrono_literals;
using esstream::Track;

// Events sorted by kind, in order of arrival within each list. A frame of a track other than Video
// lands in the audio list, and eos is a count so that a repeated end of stream is noticed.
struct Collected {
  std::vector<OutgoingFrame> video;
  std::vector<OutgoingFrame> audio;
  std::vector<std::string> errors;
  int eos = 0;
};

// Takes events until `done` holds or `timeout` has passed.
void collect(EsEvents& events, Collected& out, const std::function<bool(const Collected&)>& done,
             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before every event, so nothing is taken after the one that satisfies
  // it. Callers rely on this when they look at the last frame collected.
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    // A short wait lets the loop look at the deadline again; an empty result only means that
    // nothing came in this slice. The timeout can therefore be overrun by about 100 ms.
    auto event = events.recv_for(100ms);
    if (!event) continue;
    if (auto* f = std::get_if<EsEvent::Frame>(&event->value)) {
      (f->frame.track == Track::Video ? out.video : out.audio).push_back(std::move(f->frame));
    } else if (auto* e = std::get_if<EsEvent::Error>(&event->value)) {
      out.errors.push_back(e->message);
    } else {
      ++out.eos;
    }
  }
}

// Looks for the start code 00 00 01 and compares the low five bits of the byte after it: 0x67
// gives type 7 and 0x68 type 8. The four-byte start code is found too, as it ends in the same
// three bytes. Writing the bound as i + 3 keeps inputs shorter than four bytes from wrapping
// around.
bool has_nal(const std::vector<std::uint8_t>& au, int type) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == type) return true;
  return false;
}

// The format is read from the first decoded sample and stays empty if there was none.
struct Decoded {
  int frames = 0;
  std::string format;
};

// Decodes an H.264 byte-stream file with the first packaged decoder found.
Decoded decode_file(const std::filesystem::path& file) {
  const char* decoder = nullptr;
  for (const char* name : {"avdec_h264", "openh264dec"}) {
    if (Ref<GstElementFactory>::adopt(gst_element_factory_find(name))) {
      decoder = name;
      break;
    }
  }
  if (!decoder) {
    ADD_FAILURE() << "no H.264 decoder installed";
    return {};
  }
  // With sync=false the sink hands samples out as fast as they are decoded instead of at their
  // presentation times.
  const std::string description = "filesrc location=\"" + file.string() + "\" ! h264parse ! " + decoder +
                                  " ! appsink name=out sync=false";
  GErrorPtr error;
  // gst_parse_launch() returns a floating reference, while gst_bin_get_by_name() below returns an
  // owned one; hence share() here and adopt() there. The parser can return a pipeline and still
  // set an error, so it is the error that gets tested.
  ElementRef pipeline = ElementRef::share(gst_parse_launch(description.c_str(), error.out()));
  if (error) {
    ADD_FAILURE() << error->message;
    return {};
  }
  ElementRef sink = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  Decoded out;
  // The loop ends on a null sample, at the end of the stream or when one sample takes longer than
  // 10 s. That limit applies to each sample, not to the whole file.
  while (SamplePtr sample{gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND)}) {
    if (out.frames++ == 0) {
      const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0);
      if (const char* format = gst_structure_get_string(s, "format")) out.format = format;
    }
  }
  // GStreamer requires an element to be in the NULL state before its last reference is dropped.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return out;
}

TEST(EsStreamer, TestStreamDecodesWithKeyFramesEveryTwoSeconds) {
  auto created = EsStreamer::create(webrtc::test::small_config(AudioSource::Test{}));
  ASSERT_TRUE(created) << created.error();
  auto& [streamer, events] = *created;
  EXPECT_EQ(streamer->encoder().name, "x264enc");
  EXPECT_NE(streamer->description().find(" → x264enc → es-stream (+ "), std::string::npos)
      << streamer->description();
  EXPECT_TRUE(streamer->description().ends_with(" → opus)")) << streamer->description();
  ASSERT_TRUE(streamer->start()) << "start";

  // 15 fps with a 2 s interval: key frames at 0, 30 and 60. The audio branch starts on its own
  // thread and, on a loaded machine, later than the video: both are waited for, and the audio's
  // rate is checked on its timestamps below.
  Collected got;
  collect(
      events, got, [](const Collected& c) { return c.video.size() >= 64 && c.audio.size() > 150; }, 30s);
  ASSERT_GE(got.video.size(), 64u);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_EQ(got.eos, 0);

  for (std::size_t i = 0; i < got.video.size(); ++i) {
    const auto& f = got.video[i];
    SCOPED_TRACE(i);
    // Sequence numbers equal to the index rule out gaps, repeats and reordering at once.
    EXPECT_EQ(f.seq, i);
    EXPECT_EQ(f.flags, i % 30 == 0 ? esstream::kKeyFrameFlags : 0);
    // This has to be an ASSERT: the next check reads the first four bytes. It accepts both the
    // three-byte and the four-byte start code.
    ASSERT_GE(f.payload.size(), 5u);
    EXPECT_TRUE(f.payload[0] == 0 && f.payload[1] == 0 && (f.payload[2] == 1 || f.payload[3] == 1));
    if (f.flags)
      EXPECT_TRUE(has_nal(f.payload, 7) && has_nal(f.payload, 8)) << "parameter sets before a key frame";
    if (i > 0) EXPECT_GT(f.pts, got.video[i - 1].pts);
  }
  // Microseconds: a loaded machine may lose a frame, so the spacing is checked on average.
  const double spacing = double(got.video.back().pts - got.video.front().pts) / double(got.video.size() - 1);
  EXPECT_NEAR(spacing, 1e6 / 15, 1e6 / 15 * 0.05);
  ASSERT_FALSE(got.audio.empty());
  for (std::size_t i = 0; i < got.audio.size(); ++i) {
    EXPECT_EQ(got.audio[i].seq, i);
    EXPECT_EQ(got.audio[i].flags, 0);
    EXPECT_FALSE(got.audio[i].payload.empty());
    // Opus's look-ahead shortens the first packet's span; every later one is 20 ms.
    if (i > 1) EXPECT_EQ(got.audio[i].pts - got.audio[i - 1].pts, 20000u) << i;
    if (i > 0) EXPECT_GT(got.audio[i].pts, got.audio[i - 1].pts) << i;
  }
  // 20 ms Opus packets over the 4 s of video, give or take the branch start-up.
  EXPECT_GT(got.audio.size(), 150u);

  // The control track counts on its own.
  EXPECT_EQ(streamer->next_control_seq(), 0u);
  EXPECT_EQ(streamer->next_control_seq(), 1u);
  EXPECT_EQ(streamer->next_control_seq(), 2u);

  lumora::testing::TempDir dir;
  const auto file = dir.path() / "video.h264";
  {
    // The enclosing block closes the file, and so flushes it, before the decoder opens it.
    // Payloads can be written back to back because each begins with a start code.
    std::ofstream out(file, std::ios::binary);
    for (const auto& f : got.video)
      out.write(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  }
  const Decoded decoded = decode_file(file);
  // One decoded picture per payload shows that each frame carries one whole picture, neither split
  // nor merged.
  EXPECT_EQ(decoded.frames, static_cast<int>(got.video.size()));
  EXPECT_EQ(decoded.format, "I420") << "4:2:0, which every receiver decodes";
}

TEST(EsStreamer, VideoOnlyWithOverlayAndKeyFrameOnRequest) {
  auto config = webrtc::test::small_config(AudioSource::None{});
  config.timecode_overlay = true;
  auto created = EsStreamer::create(config);
  ASSERT_TRUE(created) << created.error();
  auto& [streamer, events] = *created;
  EXPECT_EQ(streamer->description().find("(+"), std::string::npos) << streamer->description();
  EXPECT_TRUE(streamer->description().ends_with(" → x264enc → es-stream"));
  // The lookup returns null when no element has that name, so this shows that the audio branch was
  // not built at all, rather than left idle.
  ElementRef audio_sink = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(streamer->pipeline()), "audio-sink"));
  EXPECT_FALSE(audio_sink);
  ASSERT_TRUE(streamer->start());

  Collected got;
  collect(
      events, got, [](const Collected& c) { return c.video.size() >= 8; }, 10s);
  ASSERT_GE(got.video.size(), 8u);
  // Frames encoded before the request may still be on their way, so the wait below is for a key
  // frame among the later ones, not for the very next frame.
  streamer->request_keyframe();
  const std::size_t asked_at = got.video.size();
  collect(
      events, got,
      [&](const Collected& c) {
        return c.video.size() > asked_at && c.video.back().flags == esstream::kKeyFrameFlags;
      },
      10s);
  ASSERT_GT(got.video.size(), asked_at);
  EXPECT_EQ(got.video.back().flags, esstream::kKeyFrameFlags);
  // Scheduled key frames fall on 0 and 30, so a later one numbered below 30 can only come from the
  // request.
  EXPECT_LT(got.video.back().seq, 30u) << "a forced key frame, ahead of the interval";
  EXPECT_TRUE(got.audio.empty());
  EXPECT_TRUE(got.errors.empty());
}

// With a frame sink the frames leave on the streaming threads: the event channel, which nobody
// drains here, holds none of them; and a sink that lost frames gets a key frame next.
TEST(EsStreamer, AFrameSinkTakesEveryFrameAndTheEventChannelStaysEmpty) {
  auto created = EsStreamer::create(webrtc::test::small_config(AudioSource::Test{}));
  ASSERT_TRUE(created) << created.error();
  auto& [streamer, events] = *created;
  // Written by the streaming threads and read by the test, so every access after start() holds the
  // mutex. The callback shares ownership, which keeps this alive for as long as the streamer can
  // still call it, even if an assertion ends the test early.
  struct Seen {
    std::mutex mutex;
    std::vector<OutgoingFrame> video;
    std::size_t audio = 0;
    bool lose_next = false;
    std::optional<std::size_t> lost_at;
  };
  auto seen = std::make_shared<Seen>();
  // Installed before start() so that the first frames already go to it; the test ends by expecting
  // an empty event channel. Returning true reports lost frames and asks for a key frame.
  streamer->set_frame_sink([seen](OutgoingFrame f) {
    std::lock_guard lock(seen->mutex);
    if (f.track == Track::Audio) {
      ++seen->audio;
      return false;
    }
    // Only flags and sequence numbers are checked later, so the payload is not kept.
    f.payload.clear();
    seen->video.push_back(std::move(f));
    if (seen->lose_next && seen->video.size() > 5) {
      // Cleared at once, so the loss is reported a single time and one key frame is asked for.
      seen->lose_next = false;
      // Taken after the push, this is the index of the next frame: if the ninth is lost the value
      // is 9, and the search below starts behind the lost one.
      seen->lost_at = seen->video.size();
      return true;
    }
    return false;
  });
  ASSERT_TRUE(streamer->start());
  // Takes the lock itself, so it must not be called with the mutex held: std::mutex is not
  // recursive.
  auto count = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->video.size();
  };
  ASSERT_TRUE(lumora::testing::wait_until([&] { return count() >= 8; }, 10s));
  {
    std::lock_guard lock(seen->mutex);
    seen->lose_next = true;
  }
  // 15 fps with key frames every 30: the one asked for comes well before the interval's.
  ASSERT_TRUE(lumora::testing::wait_until(
      [&] {
        std::lock_guard lock(seen->mutex);
        if (!seen->lost_at) return false;
        for (std::size_t i = *seen->lost_at; i < seen->video.size(); ++i)
          if (seen->video[i].flags == esstream::kKeyFrameFlags) return true;
        return false;
      },
      10s));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_LT(seen->video.back().seq, 30u) << "a forced key frame, ahead of the interval";
    EXPECT_GT(seen->audio, 0u);
    for (std::size_t i = 0; i < seen->video.size(); ++i) EXPECT_EQ(seen->video[i].seq, i);
  }
  EXPECT_FALSE(events.try_recv()) << "no frame waits on the event channel";
  streamer->stop();
}

// The pipeline is never started here, so the messages posted by hand are the ones expected as
// events.
TEST(EsStreamer, PipelineErrorsAndEndOfStreamBecomeEventsAndLeaveTheBusEmpty) {
  auto created = EsStreamer::create(webrtc::test::small_config(AudioSource::None{}));
  ASSERT_TRUE(created) << created.error();
  auto& [streamer, events] = *created;
  // Has to exist before the first error is posted, or the warnings checked below would be missed.
  log::Capture logs;

  GstElement* pipeline = streamer->pipeline();
  auto post_error = [&](const char* message, const char* debug) {
    // The message makes its own copy of the error, so this one is still freed here. Posting takes
    // ownership of the message.
    GErrorPtr error(g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, message));
    gst_element_post_message(pipeline, gst_message_new_error(GST_OBJECT(pipeline), error.get(), debug));
  };
  post_error("Internal data stream error.", "streaming stopped, reason not-negotiated (-4)");
  // Without debug text the separator remains, which gives "boom: " below.
  post_error("boom", nullptr);
  gst_element_post_message(pipeline, gst_message_new_eos(GST_OBJECT(pipeline)));

  Collected got;
  collect(
      events, got, [](const Collected& c) { return c.eos > 0; }, 2s);
  EXPECT_EQ(got.errors,
            (std::vector<std::string>{
                "Internal data stream error.: streaming stopped, reason not-negotiated (-4)", "boom: "}));
  EXPECT_EQ(got.eos, 1);
  EXPECT_FALSE(events.try_recv());

  std::vector<std::string> warnings;
  // The capture may hold records from elsewhere, so they are filtered by message before level,
  // target and fields are compared.
  for (const auto& r : logs.records())
    if (r.message == "es-stream pipeline") {
      EXPECT_EQ(r.level, log::Level::warn);
      EXPECT_EQ(r.target, "lumora_media_core::esstreamer");
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].key, "error");
      warnings.push_back(r.fields[0].value);
    }
  EXPECT_EQ(warnings, got.errors);

  BusRef bus = BusRef::adopt(gst_element_get_bus(pipeline));
  // Messages have to be taken off the bus and not just looked at; otherwise they would pile up
  // there for as long as the stream lives.
  EXPECT_FALSE(gst_bus_have_pending(bus.get()));
}

using testing::HarnessPtr;

// Wraps a lone appsink in a harness, so buffers can be pushed into it without a pipeline or an
// encoder. Passing the same counters and channel to two sinks makes them share both, as the test
// below does. The caps are set before any buffer, since a pad needs them first.
HarnessPtr sink_harness(Track track, std::shared_ptr<esstream::SeqCounters> counters,
                        SharedChannel<EsEvent> events) {
  auto sink = esstreamer::build_appsink(track == Track::Video ? "video-sink" : "audio-sink");
  EXPECT_TRUE(sink) << sink.error();
  esstreamer::attach_sink(sink->get(), track, std::move(counters), std::move(events));
  HarnessPtr h(gst_harness_new_with_element(sink->get(), "sink", nullptr));
  gst_harness_set_src_caps_str(h.get(), track == Track::Video ? "video/x-h264" : "audio/x-opus");
  return h;
}

// The bytes are copied, so the vector may go away on return. DELTA_UNIT marks a buffer that
// depends on others; leaving it out makes a video buffer a key frame. The caller owns the result
// and gives it up to gst_harness_push().
GstBuffer* buffer(std::vector<std::uint8_t> bytes, GstClockTime pts, bool delta) {
  GstBuffer* b = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GST_BUFFER_PTS(b) = pts;
  if (delta) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
  return b;
}

TEST(EsStreamerSink, SamplesBecomeNumberedFramesUntilTheReceiverIsGone) {
  ASSERT_TRUE(init());
  auto counters = std::make_shared<esstream::SeqCounters>();
  auto channel = make_channel<EsEvent>();
  auto video = sink_harness(Track::Video, counters, channel);
  auto audio = sink_harness(Track::Audio, counters, channel);

  // Timestamps go from nanoseconds to microseconds by cutting off the rest: 1234567891 becomes
  // 1234567, 1300000999 becomes 1300000 and 999 becomes 0. A buffer without a timestamp also gets
  // 0.
  EXPECT_EQ(gst_harness_push(video.get(), buffer({1, 2, 3}, 1234567891, false)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_push(video.get(), buffer({4}, 1300000999, true)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_push(video.get(), buffer({5}, GST_CLOCK_TIME_NONE, true)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_push(audio.get(), buffer({6, 7}, 999, false)), GST_FLOW_OK);

  std::vector<OutgoingFrame> frames;
  while (auto e = channel->try_recv()) frames.push_back(std::get<EsEvent::Frame>(e->value).frame);
  // The audio buffer is no delta unit either, yet its flags are 0: only video frames are marked as
  // key frames. Each track numbers its frames from 0 although both use one counter object.
  EXPECT_EQ(frames, (std::vector<OutgoingFrame>{
                        {Track::Video, 3, 0, 1234567, {1, 2, 3}},
                        {Track::Video, 0, 1, 1300000, {4}},
                        {Track::Video, 0, 2, 0, {5}},
                        {Track::Audio, 0, 0, 0, {6, 7}},
                    }));

  // What the receiver does when it is dropped.
  { EsEvents gone(channel); }
  // Once the receiver is gone the sink answers EOS, which tells upstream to stop, and leaves
  // nothing in the channel that no one would read.
  EXPECT_EQ(gst_harness_push(video.get(), buffer({8}, 0, false)), GST_FLOW_EOS);
  EXPECT_EQ(gst_harness_push(audio.get(), buffer({9}, 0, false)), GST_FLOW_EOS);
  EXPECT_EQ(channel->size(), 0u);
}

TEST(EsStreamer, MissingElementsFailTheBuildWithTheirTexts) {
  ASSERT_TRUE(init());
  {
    // Each guard lives in its own block, so only one factory is hidden per case.
    media::testing::HiddenFactories hidden({"videoscale"});
    auto created = EsStreamer::create(webrtc::test::small_config(AudioSource::Test{}));
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().to_string().starts_with("элемент videoscale недоступен: "))
        << created.error();
    EXPECT_TRUE(created.error().to_string().ends_with(" (см. docs/BUILD.md)")) << created.error();
  }
  {
    media::testing::HiddenFactories hidden({"h264parse"});
    auto created = EsStreamer::create(webrtc::test::small_config(AudioSource::Test{}));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().to_string().find("h264parse"), std::string::npos) << created.error();
    // The missing parser is named in the error too, but with another wording than the one checked
    // for videoscale.
    EXPECT_FALSE(created.error().to_string().starts_with("элемент")) << created.error();
  }
  {
    media::testing::HiddenFactories hidden({"opusenc"});
    auto created = EsStreamer::create(webrtc::test::small_config(AudioSource::Test{}));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().to_string().find("opusenc"), std::string::npos) << created.error();
    // Without sound the Opus encoder is not needed.
    EXPECT_TRUE(EsStreamer::create(webrtc::test::small_config(AudioSource::None{})));
  }
}

}  // namespace
}  // namespace lumora::media

namespace lumora::media {
namespace {

// Counts the entries of /proc/self/fd. The descriptor that the iteration itself opens is included
// in every call, so it cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Restarts as a receiver's "hello" makes them: each sender is built, started, yields frames into
// its owner's sink and is dropped. Whatever one stream held must go with it: its pipeline is
// finalized, and the descriptors of its bus are closed.
TEST(EsStreamer, EveryRestartReleasesItsPipelineAndDescriptors) {
  ASSERT_TRUE(init());
  std::atomic<int> alive{0};
  // An ASSERT in here leaves only the lambda, not the test, which is why the loop below asks
  // HasFatalFailure(). On return the locals are destroyed, and with them the streamer.
  auto restart = [&] {
    auto created = EsStreamer::create(webrtc::test::small_config(AudioSource::Test{}));
    ASSERT_TRUE(created) << created.error();
    auto& [streamer, events] = *created;
    alive.fetch_add(1);
    // The weak reference does not keep the pipeline alive; its callback runs when the object is
    // disposed of and lowers the count. It must be a plain C function, so the lambda captures
    // nothing and gets the counter through the data pointer.
    g_object_weak_ref(
        G_OBJECT(streamer->pipeline()),
        [](gpointer data, GObject*) { static_cast<std::atomic<int>*>(data)->fetch_sub(1); }, &alive);
    std::atomic<int> frames{0};
    streamer->set_frame_sink([&frames](OutgoingFrame) {
      frames.fetch_add(1);
      return false;
    });
    ASSERT_TRUE(streamer->start());
    ASSERT_TRUE(lumora::testing::wait_until([&] { return frames.load() >= 2; }, 20s));
  };
  // The first run comes before the baseline, so descriptors that are opened once and kept for the
  // life of the process are not taken for a leak.
  restart();
  EXPECT_EQ(alive.load(), 0) << "the first stream's pipeline outlived its sender";
  const std::size_t baseline = open_descriptors();
#if defined(__SANITIZE_ADDRESS__)
  // With AddressSanitizer unwinding every allocation fully a restart takes over a second; a leak
  // shows on each one, and the release build makes all 100.
  constexpr int kRestarts = 10;
#else
  constexpr int kRestarts = 100;
#endif
  for (int i = 0; i < kRestarts && !HasFatalFailure(); ++i) {
    SCOPED_TRACE(i);
    restart();
  }
  EXPECT_EQ(alive.load(), 0) << "pipelines left alive after " << kRestarts << " restarts";
  // The margin of 2 absorbs unrelated changes, while a leak of one descriptor per restart would
  // add at least 10.
  EXPECT_LE(open_descriptors(), baseline + 2) << "descriptors after the first stream: " << baseline;
}

}  // namespace
}  // namespace lumora::media
