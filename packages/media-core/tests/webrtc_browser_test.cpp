/*
 * Streams from a `Streamer` to a real Chromium page and checks that the page decodes both picture
 * and sound. A node process drives the browser: offers and candidates go to it as JSON lines
 * through a FIFO, and answers, candidates, connection states and statistics come back as JSON
 * lines on its stdout. One loop on the test thread serves both directions until enough media is
 * decoded or 30 s pass. The FIFO must exist before the process starts, and the sender starts only
 * after the page reports ready.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "lumora/media/init.hpp"
#include "lumora/media/webrtc.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/testing/process.hpp"
#include "webrtc_peer.hpp"

namespace lumora::media::webrtc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing key and a value that is not a string both give an empty string, so callers need no
// separate check.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

// Accepts integers and reals, since a number from JavaScript may be parsed as either; a real is
// cut to its whole part, so 1200.7 gives 1200. Anything else counts as 0.
std::uint64_t number_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v) return 0;
  if (v->as_uint()) return *v->as_uint();
  if (v->as_real()) return static_cast<std::uint64_t>(*v->as_real());
  return 0;
}

// JSON lines to the page driver through a FIFO it reads.
class ToBrowser {
 public:
  explicit ToBrowser(const fs::path& fifo) : fifo_(fifo) {}
  void send(std::string_view type, std::initializer_list<std::pair<std::string_view, std::string>> texts,
            std::optional<std::uint32_t> mline = {}) {
    // Opening a FIFO for writing blocks until something opens it for reading, so this waits for
    // the first message instead of happening in the constructor.
    if (!out_.is_open()) out_.open(fifo_);
    std::string line = "{\"type\":";
    // An SDP has many line breaks; JSON escaping keeps them inside the string, so one message
    // stays one line.
    json::write_string(line, type);
    for (const auto& [key, value] : texts) {
      line += ",";
      json::write_string(line, key);
      line += ":";
      json::write_string(line, value);
    }
    if (mline) line += ",\"mline\":" + std::to_string(*mline);
    line += "}\n";
    // Without the flush a short message could sit in the stream's buffer while the driver waits
    // for it.
    out_ << line << std::flush;
  }
  // The driver's pending read of the FIFO ends only when its writer goes, and node cannot exit
  // before that.
  void close() { out_.close(); }

 private:
  fs::path fifo_;
  std::ofstream out_;
};

TEST(SenderInBrowser, ChromiumDecodesPictureAndSound) {
  const fs::path dir = LUMORA_BROWSER_FIXTURE_DIR;
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is installed by scripts/install-deps";
  ASSERT_TRUE(fs::exists(dir / "node_modules" / "playwright-core"))
      << "playwright-core is installed by scripts/install-deps (npm ci in " << dir << ")";
  ASSERT_TRUE(init());

  lumora::testing::TempDir tmp;
  const fs::path fifo = tmp.path() / "to-browser";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  lumora::testing::ProcessOptions options;
  options.capture_stdout = true;
  options.cwd = dir;
  options.env["TMPDIR"] = tmp.path().string();
  lumora::testing::Process browser(
      {"node", (dir / "receiver.mjs").string(), (dir / "receiver.html").string(), fifo.string()}, options);
  ToBrowser to_browser(fifo);

  const StreamConfig config = test::small_config();
  auto built = Streamer::create(config);
  ASSERT_TRUE(built) << built.error();
  auto& [sender, events] = *built;

  auto ready = browser.read_line(30s);
  ASSERT_TRUE(ready && ready->find("ready") != std::string::npos) << ready.value_or("(nothing)");
  ASSERT_TRUE(sender->start());

  std::uint64_t frames = 0, samples = 0, concealed = 0;
  std::string video_codec, audio_codec, state;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Runs until 30 frames are decoded and more than 48,000 samples were not concealed, which is one
  // second at 48 kHz. Concealed samples are filled in by the receiver for missing audio, so they
  // prove nothing: 60,000 samples with 20,000 concealed keep the loop going. Adding on the right
  // avoids an unsigned wrap when `concealed` exceeds `samples`.
  while (std::chrono::steady_clock::now() < end && (frames < 30 || samples <= concealed + 48000)) {
    while (auto e = events.try_recv()) {
      if (auto* offer = std::get_if<OfferEvent>(&e->value)) to_browser.send("offer", {{"sdp", offer->sdp}});
      if (auto* c = std::get_if<IceCandidateEvent>(&e->value)) {
        // An empty candidate carries no address and is not passed to the page.
        if (!c->candidate.empty()) to_browser.send("candidate", {{"candidate", c->candidate}}, c->mline);
      }
      if (auto* err = std::get_if<ErrorEvent>(&e->value)) FAIL() << err->text;
    }
    // The short timeout lets the loop return to the sender's events while the browser is silent.
    auto line = browser.read_line(50ms);
    if (!line) continue;
    auto parsed = json::parse(*line);
    if (!parsed || !parsed->as_object()) continue;  // the driver's own diagnostics
    const auto& o = *parsed->as_object();
    const std::string type = text_of(o, "type");
    if (type == "answer") {
      auto ok = sender->set_remote_answer(text_of(o, "sdp"));
      ASSERT_TRUE(ok) << ok.error();
    } else if (type == "candidate") {
      sender->add_ice_candidate(static_cast<std::uint32_t>(number_of(o, "mline")), text_of(o, "candidate"));
    } else if (type == "state") {
      state = text_of(o, "state");
    } else if (type == "stats") {
      // Each report replaces the values of the one before, so the checks after the loop see the
      // latest.
      frames = number_of(o, "framesDecoded");
      samples = number_of(o, "audioSamples");
      concealed = number_of(o, "concealed");
      video_codec = text_of(o, "videoCodec");
      audio_codec = text_of(o, "audioCodec");
    }
  }
  // Each end has to report the connection for itself: the page through its messages, the sender
  // through its own statistics.
  EXPECT_EQ(state, "connected");
  EXPECT_EQ(sender->stats().connection_state, "connected");
  EXPECT_GE(frames, 30u);
  EXPECT_GT(samples, concealed + 48000)
      << "decoded sound: " << samples << " samples, " << concealed << " concealed";
  EXPECT_EQ(video_codec, "video/H264");
  EXPECT_EQ(audio_codec, "audio/OPUS");

  // The driver is told to finish before its input is closed, and the process must be gone within
  // 15 s.
  to_browser.send("bye", {});
  to_browser.close();
  // Keep reading so that the driver never blocks on a full pipe while it closes the browser.
  EXPECT_TRUE(lumora::testing::wait_until(
      [&] {
        browser.read_line(10ms);
        return !browser.running();
      },
      15s));
  sender->stop();
}

}  // namespace
}  // namespace lumora::media::webrtc
