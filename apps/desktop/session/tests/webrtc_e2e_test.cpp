// The session driver casting the test picture with test sound to real receivers on a host of
// their own (ReceiverHost): GStreamer's webrtcbin behind a Python signaling client, and headless
// Chromium running a receiver page that the session's own server serves.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "browser_receiver.hpp"
#include "lumora/session/records.hpp"

namespace lumora::session {
namespace {

using namespace std::chrono_literals;
using test::Browser;
using test::is_event;
using test::is_type;
using test::JsonLines;
using test::number;
using test::object;
using test::text;
using testing::ProcessOptions;
using testing::TempDir;

// The session driver with its standard input on a FIFO the test writes to.
class Desktop {
 public:
  explicit Desktop(const std::string& config_json) {
    std::ofstream(dir_.path() / "config.json") << config_json;
    const auto fifo = dir_.path() / "in";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    lines_.emplace(
        "desktop",
        std::vector<std::string>{"/bin/sh", "-c",
                                 fmt::format("exec {} run --config {} < {}", LUMORA_CLI,
                                             (dir_.path() / "config.json").string(), fifo.string())},
        ProcessOptions{.env = {{"LUMORA_LOG", "info,lumora_session=debug"}}});
    input_.open(fifo);
  }
  JsonLines& out() { return *lines_; }
  void say(const std::string& line) { input_ << line << "\n" << std::flush; }
  std::optional<int> exit_status() { return lines_->wait_for(20s); }

 private:
  TempDir dir_;
  std::optional<JsonLines> lines_;
  std::ofstream input_;
};

// 640x360 of the test picture at `fps` with the test tone, over the in-process server with TLS.
std::string config_json(std::uint32_t fps, std::string_view playout, const std::string& static_dir = {}) {
  return fmt::format(
      R"({{"mode":{{"mode":"lan","port":0,"tls":true,"static_dir":{}}},"device_name":"Desk",)"
      R"("stream":{{"video":{{"kind":"test"}},"audio":{{"kind":"test"}},"width":640,"height":360,"fps":{},)"
      R"("bitrate_kbps":2500,"timecode_overlay":false,"show_cursor":true,"stun_server":null,"encoder":null,)"
      R"("playout":"{}"}}}})",
      static_dir.empty() ? "null" : "\"" + static_dir + "\"", fps, playout);
}

// What the desktop said before its receivers joined: its Status, then its registration.
struct Announced {
  Status status;
  std::string room;
};
Announced started(Desktop& desktop) {
  Announced s;
  auto first = desktop.out().next();
  if (!first) return s;
  if (auto status = json::decode<Status>(*first, json::kText)) s.status = std::move(*status);
  if (auto registered = desktop.out().until([](const auto& o) { return is_event(o, "registered"); }))
    s.room = text(object(*registered), "pair_code");
  return s;
}

TEST(WebrtcEndToEnd, GstreamerReceiverOnItsOwnHost) {
  test::ReceiverHost host;
  Desktop desktop(config_json(60, "work"));
  auto s = started(desktop);
  ASSERT_FALSE(s.room.empty()) << desktop.out().transcript();
  ASSERT_EQ(s.status.ws_urls.size(), 1u);
  EXPECT_TRUE(s.status.ws_urls[0].starts_with("wss://10.77.0.1:")) << s.status.ws_urls[0];
  ASSERT_TRUE(s.status.tls_fingerprint);

  // The receiver's screen runs at 30 frames a second: the stream is lowered to it.
  JsonLines tv("receiver", host.inside({"/usr/bin/python3", LUMORA_WEBRTC_RECEIVER, "--url",
                                        s.status.ws_urls[0], "--room", s.room, "--fingerprint",
                                        *s.status.tls_fingerprint, "--max-fps", "30"}));
  auto capabilities = tv.until([](const auto& o) { return is_event(o, "capabilities"); });
  ASSERT_TRUE(capabilities) << tv.transcript() << desktop.out().transcript();
  EXPECT_EQ(tv.last_line(),
            R"({"event":"capabilities","capabilities":{"transports":["webrtc"],"codecs":["h264"],)"
            R"("audioCodecs":["opus"],"control":[],"maxWidth":640,"maxHeight":360,"maxFps":30}})");

  // Four seconds of decoded picture and sound; the rate is read once the first burst is over.
  std::vector<double> fps;
  auto decoded = tv.until(
      [&](const auto& o) {
        if (!is_event(o, "stats") || number(o, "video") <= 0) return false;
        fps.push_back(number(o, "fps"));
        return fps.size() >= 5;
      },
      30s);
  ASSERT_TRUE(decoded) << tv.transcript() << desktop.out().transcript();
  EXPECT_GT(number(object(*decoded), "video"), 90);
  EXPECT_GT(number(object(*decoded), "audio"), 100) << "decoded sound buffers";
  std::sort(fps.begin() + 2, fps.end());
  const double steady = fps[3];
  EXPECT_GT(steady, 24) << tv.transcript();
  EXPECT_LT(steady, 36) << "the stream runs at the receiver's 30, not the configured 60";

  // The desktop's side of the same cast, in order.
  std::vector<std::string> order;
  int tv_stats = 0, stats = 0;
  desktop.out().until([&](const auto&) { return tv_stats >= 2 && stats >= 2; }, 10s,
                      [&](const json::Object& o) {
                        const std::string e = text(o, "event");
                        if (e == "tv-stats") ++tv_stats;
                        if (e == "stats") ++stats;
                        if (e == "hello" || e == "stream-started" ||
                            (e == "connection-state" && text(o, "state") == "connected"))
                          order.push_back(e);
                        if (e == "error") ADD_FAILURE() << text(o, "message");
                      });
  EXPECT_EQ(order, (std::vector<std::string>{"hello", "stream-started", "connection-state"}))
      << desktop.out().transcript();
  EXPECT_GE(tv_stats, 2);
  EXPECT_GE(stats, 2);

  // The receiver leaves: the server's "session-stop" {peer-disconnected} ends the stream.
  tv.terminate();
  auto stopped = desktop.out().until([](const auto& o) { return is_event(o, "stream-stopped"); }, 10s);
  ASSERT_TRUE(stopped) << desktop.out().transcript();
  EXPECT_EQ(text(object(*stopped), "reason"), "peer-disconnected");
  // The room's new member list follows the server's stop: the desktop alone.
  auto peers = desktop.out().until([](const auto& o) { return is_event(o, "peers"); }, 10s);
  ASSERT_TRUE(peers) << desktop.out().transcript();
  const json::Value* members = object(*peers).find("peers");
  ASSERT_TRUE(members && members->as_array());
  EXPECT_EQ(members->as_array()->size(), 1u);

  desktop.say("stop");
  std::vector<std::string> tail;
  desktop.out().until([](const auto& o) { return is_event(o, "stopped"); }, 10s,
                      [&](const auto& o) { tail.push_back(text(o, "event")); });
  EXPECT_EQ(tail, (std::vector<std::string>{"stopped"})) << "no stream is left to stop";
  EXPECT_EQ(desktop.exit_status(), 0);
}

// The session's receiver page for its room. The first Status may already carry "?room=": it is
// taken when the driver starts, and the run task may have registered by then.
std::string page_url(const Announced& s) {
  if (s.status.receiver_urls.empty()) return {};
  const std::string& url = s.status.receiver_urls[0];
  return url.substr(0, url.find('?')) + "?room=" + s.room;
}

// Headless Chromium on the receiver's host, and casts to it that the tests start.
class ChromiumReceiver : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(browser_.ready()) << browser_.out().transcript(); }

  // A desktop casting the test picture in `playout` mode, with the page joined to its room; none
  // (and a failure) when it did not register.
  std::unique_ptr<Desktop> cast(std::string_view playout) {
    auto desktop = std::make_unique<Desktop>(config_json(30, playout, LUMORA_BROWSER_RECEIVER_DIR));
    auto s = started(*desktop);
    if (s.room.empty()) {
      ADD_FAILURE() << desktop->out().transcript();
      return nullptr;
    }
    EXPECT_TRUE(page_url(s).starts_with("https://10.77.0.1:")) << page_url(s);
    browser_.open(page_url(s));
    return desktop;
  }

  // The average time a decoded picture waited in Chromium's jitter buffer, after five seconds of
  // pictures in the given playout mode.
  double jitter_delay_ms(std::string_view playout) {
    auto desktop = cast(playout);
    if (!desktop) return -1;
    auto decoded = browser_.out().until(
        [&](const auto& o) { return is_type(o, "stats") && number(o, "framesDecoded") >= 150; }, 40s);
    if (!decoded) {
      ADD_FAILURE() << browser_.out().transcript() << desktop->out().transcript();
      return -1;
    }
    desktop->say("stop");
    EXPECT_EQ(desktop->exit_status(), 0);
    return number(object(*decoded), "jitterDelayMs");
  }

  test::ReceiverHost host_;
  Browser browser_{host_, LUMORA_BROWSER_RECEIVER_DIR};
};

TEST_F(ChromiumReceiver, OnItsOwnHost) {
  auto cast = this->cast("work");
  ASSERT_TRUE(cast);
  Desktop& desktop = *cast;
  Browser& browser = browser_;

  bool connected = false;
  std::vector<double> stats_at;
  // Four reports, three seconds of pictures at least.
  auto decoded = browser.out().until(
      [&](const auto& o) { return stats_at.size() >= 4 && number(o, "framesDecoded") >= 90; }, 30s,
      [&](const json::Object& o) {
        if (is_type(o, "state") && text(o, "state") == "connected") connected = true;
        if (is_type(o, "stats")) stats_at.push_back(number(o, "at"));
        if (is_type(o, "page-error") || is_type(o, "error")) ADD_FAILURE() << text(o, "message");
      });
  ASSERT_TRUE(decoded) << browser.out().transcript() << desktop.out().transcript();
  EXPECT_TRUE(connected);
  const auto& last = object(*decoded);
  EXPECT_EQ(text(last, "videoCodec"), "video/H264");
  EXPECT_GT(number(last, "fps"), 24);
  EXPECT_GT(number(last, "audioSamples"), number(last, "audioConcealed") + 48000) << "decoded sound";
  for (std::size_t i = 1; i < stats_at.size(); ++i) EXPECT_NEAR(stats_at[i] - stats_at[i - 1], 1000, 400);

  // The page's "stats" reach the desktop as "tv-stats", beside its own "stats" once a second.
  int tv_stats = 0, stats = 0;
  desktop.out().until([&](const auto&) { return tv_stats >= 3 && stats >= 3; }, 10s,
                      [&](const json::Object& o) {
                        if (is_event(o, "tv-stats")) ++tv_stats;
                        if (is_event(o, "stats")) ++stats;
                        if (is_event(o, "error")) ADD_FAILURE() << text(o, "message");
                      });
  EXPECT_GE(tv_stats, 3) << desktop.out().transcript();
  EXPECT_GE(stats, 3);

  desktop.say("stop");
  std::vector<std::string> tail;
  desktop.out().until([](const auto& o) { return is_event(o, "stopped"); }, 10s,
                      [&](const json::Object& o) {
                        const std::string e = text(o, "event");
                        if (e != "stats" && e != "tv-stats")
                          tail.push_back(e == "stream-stopped" ? e + " " + text(o, "reason") : e);
                      });
  EXPECT_EQ(tail, (std::vector<std::string>{"stream-stopped session-stop", "stopped"}));
  EXPECT_EQ(desktop.exit_status(), 0);
  auto goodbye = browser.out().until([](const auto& o) { return is_type(o, "session-stop"); }, 10s);
  ASSERT_TRUE(goodbye) << browser.out().transcript();
  EXPECT_EQ(text(object(*goodbye), "reason"), "pc-stopped");
}

// A link far narrower than the lowest rate the cast goes down to drops packets all the time.
// Chromium asks for each one it misses and gets repairs, but the repairs stay within their share:
// answering every request would fill the link with repairs many times over. Once the link is
// wide again the pictures come back.
TEST_F(ChromiumReceiver, RepairsOnANarrowLinkStayWithinTheirShare) {
  auto cast = this->cast("work");
  ASSERT_TRUE(cast);
  Desktop& desktop = *cast;
  Browser& browser = browser_;
  test::ReceiverHost& host = host_;
  auto stats = [](const json::Object& o) { return is_type(o, "stats"); };
  ASSERT_TRUE(
      browser.out().until([&](const auto& o) { return stats(o) && number(o, "framesDecoded") >= 60; }, 30s))
      << browser.out().transcript() << desktop.out().transcript();

  ASSERT_TRUE(host.shape(1000, 100));
  const auto before = host.counters();
  const auto narrowed = std::chrono::steady_clock::now();
  int reports = 0;
  auto narrow = browser.out().until([&](const auto& o) { return stats(o) && ++reports >= 5; }, 15s);
  ASSERT_TRUE(narrow) << browser.out().transcript();
  const auto after = host.counters();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - narrowed).count();
  const double drops_per_second =
      static_cast<double>(after.dropped_packets - before.dropped_packets) / seconds;
  RecordProperty("narrow_link_drops_per_second", std::to_string(drops_per_second));
  EXPECT_GT(number(object(*narrow), "nackCount"), 0) << "Chromium asks for what it misses";
  EXPECT_GT(number(object(*narrow), "rtxReceived"), 0) << "and gets repairs";
  // The media alone overfills the link by some 50 packets a second.
  EXPECT_LT(drops_per_second, 300);

  ASSERT_TRUE(host.shape(20000, 100));
  const double frames = number(object(*narrow), "framesDecoded");
  EXPECT_TRUE(browser.out().until(
      [&](const auto& o) { return stats(o) && number(o, "framesDecoded") >= frames + 60; }, 20s))
      << browser.out().transcript();
  desktop.say("stop");
  EXPECT_EQ(desktop.exit_status(), 0);
}

TEST_F(ChromiumReceiver, CinemaModeMakesChromiumBufferPictures) {
  const double work = jitter_delay_ms("work");
  const double cinema = jitter_delay_ms("cinema");
  RecordProperty("work_jitter_delay_ms", std::to_string(work));
  RecordProperty("cinema_jitter_delay_ms", std::to_string(cinema));
  // The playout-delay header asks for at least 1500 ms; without it Chromium keeps a few frames.
  EXPECT_LT(work, 400);
  EXPECT_GT(cinema, 1200);
}

}  // namespace
}  // namespace lumora::session