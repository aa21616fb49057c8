/*
 * Tests the sampler that turns a shared count of encoded frames and bytes into rates, the CPU
 * figures for this process, the JSON form of the statistics, and the counter's hook on a real
 * encoder. The sampler gets a manual clock and scripted CPU readings, which makes its results
 * exact. The CPU reader is compared with the kernel's clocks and needs a margin, while the last
 * test runs a GStreamer pipeline and counts its output a second time at the sink.
 */
#include "lumora/media/stats.hpp"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <thread>

#include "lumora/media/encoder.hpp"
#include "lumora/media/init.hpp"

namespace lumora::media {
namespace {

using namespace std::chrono_literals;

// Replaces the operating system with a fixed core count and a queue that gives up one CPU reading
// per refresh.
class ScriptedProcessInfo final : public ProcessInfo {
 public:
  ScriptedProcessInfo(std::optional<std::uint32_t> cores, std::deque<std::optional<float>> cpu)
      : cores_(cores), cpu_(std::move(cpu)) {}
  std::optional<std::uint32_t> physical_cores() override { return cores_; }
  std::optional<float> refresh_cpu_percent(pid_t pid) override {
    EXPECT_EQ(pid, getpid());
    // A used-up script acts like a failed reading, so a test that isn't about CPU can pass an
    // empty queue.
    if (cpu_.empty()) return std::nullopt;
    auto next = cpu_.front();
    cpu_.pop_front();
    return next;
  }

 private:
  std::optional<std::uint32_t> cores_;
  std::deque<std::optional<float>> cpu_;
};

void add(EncodedCounter& c, std::uint64_t frames, std::uint64_t bytes_each) {
  c.frames += frames;
  c.bytes += frames * bytes_each;
}

TEST(StatsSamplerTest, RatesCountersCpuAndUptime) {
  // The first three members are what happens since the previous sample, the rest is what the
  // sample must report. fps and kbps cover that interval alone; the totals and the uptime run on
  // from creation.
  struct Sample {
    std::chrono::nanoseconds advance;
    std::uint64_t frames, bytes_each;
    double fps, kbps;
    std::uint64_t total_frames, total_bytes;
    double uptime;
  };
  // 30 buffers of 10000 bytes in one second are 300000 bytes, times 8 and divided by 1000 gives
  // 2400 kbit/s. 10 buffers of 1000 bytes in 250 ms give 10 / 0.25 = 40 fps and 320 kbit/s. When
  // no time has passed the rates are 0, though the totals still grow.
  struct Case {
    std::string name;
    std::vector<Sample> samples;
  } cases[] = {
      {"30 buffers of 10000 bytes in one second",
       {{1s, 30, 10000, 30, 2400, 30, 300000, 1}, {1s, 30, 10000, 30, 2400, 60, 600000, 2}}},
      {"nothing encoded in between", {{1s, 15, 1000, 15, 120, 15, 15000, 1}, {1s, 0, 0, 0, 0, 15, 15000, 2}}},
      {"two samples within one clock tick",
       {{500ms, 10, 100, 20, 16, 10, 1000, 0.5}, {0ns, 5, 100, 0, 0, 15, 1500, 0.5}}},
      {"the first sample averages since creation", {{2500ms, 75, 4000, 30, 960, 75, 300000, 2.5}}},
      {"rates span the interval since the previous sample",
       {{250ms, 10, 1000, 40, 320, 10, 10000, 0.25}, {750ms, 15, 1000, 20, 160, 25, 25000, 1}}},
  };
  for (const auto& c : cases) {
    auto counter = std::make_shared<EncodedCounter>();
    ManualClock clock;
    StatsSampler sampler(counter, clock,
                         std::make_unique<ScriptedProcessInfo>(8, std::deque<std::optional<float>>{}));
    for (const auto& s : c.samples) {
      // Added before the clock moves, so these frames belong to the interval that this sample
      // closes.
      add(*counter, s.frames, s.bytes_each);
      clock.advance(s.advance);
      auto stats = sampler.sample();
      EXPECT_DOUBLE_EQ(stats.fps, s.fps) << c.name;
      EXPECT_DOUBLE_EQ(stats.bitrate_kbps, s.kbps) << c.name;
      EXPECT_EQ(stats.frames_encoded, s.total_frames) << c.name;
      EXPECT_EQ(stats.bytes_encoded, s.total_bytes) << c.name;
      EXPECT_DOUBLE_EQ(stats.uptime_secs, s.uptime) << c.name;
      // A sample leaves the encoder and connection fields at their empty values.
      EXPECT_EQ(stats.encoder, "");
      EXPECT_EQ(stats.connection_state, "");
      EXPECT_FALSE(stats.hardware_encoder);
      EXPECT_EQ(stats.keyframes_requested, 0u);
    }
  }
}

TEST(StatsSamplerTest, CpuShareOfOneCoreAndOfAllCores) {
  struct Case {
    std::optional<std::uint32_t> cores;
    std::optional<float> cpu;
    // pct is relative to one core and may exceed 100; total spreads it over the physical cores, so
    // 150 on 4 cores is 37.5. With an unknown or zero core count the figure stays undivided, and a
    // missing reading gives 0 for both.
    float pct, total;
  } cases[] = {
      {4, 150.0f, 150.0f, 37.5f}, {1, 80.0f, 80.0f, 80.0f},      {std::nullopt, 120.0f, 120.0f, 120.0f},
      {0, 60.0f, 60.0f, 60.0f},   {8, std::nullopt, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    StatsSampler sampler(
        std::make_shared<EncodedCounter>(), clock,
        std::make_unique<ScriptedProcessInfo>(c.cores, std::deque<std::optional<float>>{c.cpu}));
    auto stats = sampler.sample();
    EXPECT_FLOAT_EQ(stats.process_cpu_pct, c.pct);
    EXPECT_FLOAT_EQ(stats.process_cpu_pct_total, c.total);
  }
}

TEST(StreamStatsTest, JsonHasEveryKeyInOrder) {
  StreamStats stats;
  EXPECT_EQ(json::to_json(stats),
            R"({"encoder":"","hardware_encoder":false,"frames_encoded":0,"bytes_encoded":0,"fps":0.0,)"
            R"("bitrate_kbps":0.0,"process_cpu_pct":0.0,"process_cpu_pct_total":0.0,"uptime_secs":0.0,)"
            R"("connection_state":"","keyframes_requested":0})");
  // The two CPU figures are floats and must be written with a float's shortest digits. Widened to
  // double first, 0.1f would print as 0.10000000149011612.
  stats = {"x264enc", false, 30, 300000, 30, 2400, 0.1f, 12.34f, 1.5, "connected", 2};
  EXPECT_EQ(json::to_json(stats),
            R"({"encoder":"x264enc","hardware_encoder":false,"frames_encoded":30,"bytes_encoded":300000,)"
            R"("fps":30.0,"bitrate_kbps":2400.0,"process_cpu_pct":0.1,"process_cpu_pct_total":12.34,)"
            R"("uptime_secs":1.5,"connection_state":"connected","keyframes_requested":2})");
}

// CPU time used by all threads of the process, which can grow faster than wall time.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double boot_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(ProcProcessInfoTest, ThisProcessesCpuFromProc) {
  auto info = make_proc_process_info();
  auto cores = info->physical_cores();
  ASSERT_TRUE(cores);
  EXPECT_GE(*cores, 1u);
  EXPECT_LE(*cores, std::thread::hardware_concurrency());

  // Shows that a reading is available; its value doesn't matter here.
  ASSERT_TRUE(info->refresh_cpu_percent(getpid()));
  // Busy for half a second of CPU time, then compare with the kernel's own count of this process.
  double cpu0 = process_cpu_seconds(), wall0 = boot_seconds();
  // Closes the interval so far, right after the reference clocks are read, so the next reading
  // covers nearly the same span as they do.
  info->refresh_cpu_percent(getpid());
  // volatile keeps the compiler from removing the loop's work.
  volatile std::uint64_t spin = 0;
  while (process_cpu_seconds() - cpu0 < 0.5) spin = spin + 1;
  auto busy = info->refresh_cpu_percent(getpid());
  double expected = (process_cpu_seconds() - cpu0) / (boot_seconds() - wall0) * 100;
  ASSERT_TRUE(busy);
  // The margin is a fifth of the expected value plus five points, for example 25 either way at
  // 100.
  EXPECT_NEAR(*busy, expected, expected * 0.2 + 5) << "expected about " << expected;

  // Starts an almost idle interval. An average that still included the busy loop would come out
  // too high.
  std::this_thread::sleep_for(300ms);
  auto idle = info->refresh_cpu_percent(getpid());
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 20.0f);

  // Linux doesn't hand out process ids this large, so there is nothing to read.
  EXPECT_FALSE(info->refresh_cpu_percent(0x7ffffff0));
}

TEST(EncodedCounterTest, CountsTheEncodersOutput) {
  ASSERT_TRUE(init());
  // gst_parse_launch returns a floating reference, hence share; the lookups by name and the pad
  // come back as owned references and are adopted.
  auto pipeline_ref = ElementRef::share(gst_parse_launch(
      "videotestsrc num-buffers=20 ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
      "video/x-raw,format=I420 ! x264enc name=enc tune=zerolatency ! appsink name=sink sync=false",
      nullptr));
  GstElement* pipeline = pipeline_ref.get();
  ASSERT_TRUE(pipeline);
  auto counter = std::make_shared<EncodedCounter>();
  {
    // Scoped so that this reference ends early. If it lived on, the encoder and its probe would
    // outlast the pipeline and the final count would stay at 2. Attaching before PLAYING means no
    // buffer is missed.
    const auto enc = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "enc"));
    EncodedCounter::attach(counter, PadRef::adopt(gst_element_get_static_pad(enc.get(), "src")).get());
  }

  auto sink = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::uint64_t frames = 0, bytes = 0;
  // The pull returns null at the end of the stream or after ten seconds, so a stalled pipeline
  // fails the frame count instead of hanging.
  while (SamplePtr sample{gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND)}) {
    ++frames;
    bytes += gst_buffer_get_size(gst_sample_get_buffer(sample.get()));
  }
  EXPECT_EQ(frames, 20u);
  EXPECT_EQ(counter->frames.load(), frames);
  EXPECT_EQ(counter->bytes.load(), bytes);
  // Elements have to be back in the NULL state before their last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  sink.reset();
  // The probe's share of the counter goes with the pipeline.
  EXPECT_EQ(counter.use_count(), 2);
  pipeline_ref.reset();
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace lumora::media
