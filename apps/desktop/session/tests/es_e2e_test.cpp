// The es-stream end to end: a running session with the real media engine (a test picture and a
// test tone), its run task and signaling server, and the Python receiver written from the frame
// format alone, which joins the room, offers only es-stream and reads the stream where
// "es-stream-open" says: straight from the desktop, or through the signaling server's relay. What
// it received is then decoded by openh264dec in a pipeline of its own.
//
// The binary runs in a network namespace of its own whose one card has 192.168.1.20 and the
// default route.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "lumora/core/log.hpp"
#include "lumora/media/init.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/session/session.hpp"
#include "lumora/signaling/server.hpp"
#include "support.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::block_on;
using test::decoded_frames;
using test::free_port;

media::StreamConfig test_stream() {
  media::StreamConfig s;
  s.video = media::CaptureSource::Test{};
  s.audio = media::AudioSource::Test{};
  s.width = 320;
  s.height = 240;
  s.fps = 15;
  s.bitrate_kbps = 500;
  return s;
}

// A session in LAN mode on its own server, with the test picture and tone, its es-stream on a
// port the system picks.
SessionConfig lan_config(bool es_tls) {
  SessionConfig config = SessionConfig::defaults();
  config.mode = LanMode{.port = 0, .tls = false};
  config.device_name = "Desk";
  config.stream = test_stream();
  config.es_stream_port = 0;
  config.es_stream_tls = es_tls;
  return config;
}

// What the receiver printed, one JSON object a line.
struct Received {
  std::vector<json::Value> lines;
  int status = -1;

  std::vector<const json::Value*> of(std::string_view event) const {
    std::vector<const json::Value*> out;
    for (const auto& l : lines)
      if (*l.as_object()->find("event")->as_string() == event) out.push_back(&l);
    return out;
  }
};

Received receive(std::vector<std::string> args, const std::filesystem::path& h264) {
  std::vector<std::string> argv{"/usr/bin/python3", LUMORA_ESS1_RECEIVER,
                                "--frames",         "30",
                                "--control",        "idr",
                                "--control",        "volume-up",
                                "--stats",          "--session-stop",
                                "--h264",           h264.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::Process p(argv, {.capture_stdout = true});
  Received r;
  while (auto line = p.read_line(60s)) {
    auto value = json::parse(*line, {.keep_duplicates = true});
    if (!value) throw std::runtime_error("receiver: " + *line);
    r.lines.push_back(std::move(*value));
  }
  r.status = p.wait_for(10s).value_or(-1);
  return r;
}

const json::Value& at(const json::Value& v, std::string_view key) {
  const auto* found = v.as_object() ? v.as_object()->find(key) : nullptr;
  if (!found) throw std::runtime_error(fmt::format("no key {} in {}", key, json::to_string(v)));
  return *found;
}
std::uint64_t number(const json::Value& v, std::string_view key) { return *at(v, key).as_uint(); }
std::string text(const json::Value& v, std::string_view key) { return *at(v, key).as_string(); }

// What every es-stream receiver must have seen: a key frame with its parameter sets first, then
// the answers to its controls, and a stream a decoder reads whole.
void check_stream(const Received& r, const std::filesystem::path& h264) {
  ASSERT_EQ(r.status, 0) << (r.lines.empty() ? "" : json::to_string(r.lines.back()));
  std::vector<const json::Value*> video;
  for (const auto* f : r.of("frame"))
    if (number(*f, "track") == 0) video.push_back(f);
  ASSERT_GE(video.size(), 30u);
  EXPECT_EQ(number(*video[0], "flags"), 3u) << json::to_string(*video[0]);
  std::vector<std::uint64_t> nals;
  for (const auto& n : *at(*video[0], "nals").as_array()) nals.push_back(*n.as_uint());
  for (std::uint64_t type : {7, 8, 5})
    EXPECT_NE(std::find(nals.begin(), nals.end(), type), nals.end()) << "NAL type " << type;
  auto frames = r.of("frame");
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](auto* f) { return number(*f, "track") == 1; }))
      << "the test tone";
  auto controls = r.of("control");
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(text(at(at(*controls[0], "message"), "payload"), "status"), "ok");
  EXPECT_EQ(text(at(at(*controls[1], "message"), "payload"), "status"), "unsupported");
  EXPECT_EQ(number(*controls[1], "seq"), number(*controls[0], "seq") + 1);
  EXPECT_EQ(decoded_frames(h264), static_cast<int>(video.size()));
}

class EsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(test::make_lan(), ""); }

  Session::Started start(SessionConfig config) {
    auto started = block_on(Session::start(std::move(config)));
    if (!started) throw std::runtime_error(started.error().to_string());
    return std::move(*started);
  }

  // The session's events up to `tag` (included), as their JSON texts.
  static std::vector<std::string> until(Receiver<SessionEvent>& events, std::string_view tag) {
    std::vector<std::string> out;
    while (auto e = test::next_event(events, 30s)) {
      out.push_back(json::to_json(*e));
      if (out.back().starts_with(fmt::format(R"({{"event":"{}")", tag))) break;
    }
    return out;
  }
  static bool has(const std::vector<std::string>& events, std::string_view text) {
    return std::any_of(events.begin(), events.end(),
                       [&](auto& e) { return e.find(text) != std::string::npos; });
  }

  testing::TempDir dir;
};

TEST_F(EsEndToEnd, AReceiverReadsALiveSessionOnTheDesktopsOwnListener) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto [session, events] = start(lan_config(tls));
    until(events, "registered");
    const Status status = session.status();
    const auto h264 = dir.path() / (tls ? "tls.h264" : "plain.h264");
    auto r = receive({"--signaling", status.ws_urls.at(0), "--room", *status.room}, h264);

    auto opens = r.of("open");
    ASSERT_EQ(opens.size(), 1u);
    const auto& open = at(*opens[0], "payload");
    EXPECT_EQ(text(open, "host"), "192.168.1.20");
    EXPECT_EQ(*at(open, "tls").as_bool(), tls);
    EXPECT_EQ(json::to_string(at(open, "video")), R"({"codec":"h264","w":320,"h":240,"fps":15})");
    EXPECT_EQ(json::to_string(at(open, "audio")), R"({"codec":"opus","sr":48000,"ch":2})");
    EXPECT_EQ(open.as_object()->find("relay"), nullptr);
    check_stream(r, h264);

    auto seen = until(events, "tv-stats");
    EXPECT_TRUE(has(seen, R"({"event":"stream-started","encoder":)"));
    EXPECT_TRUE(has(seen, R"({"event":"connection-state","state":"connected"})"));
    EXPECT_TRUE(has(seen, R"("decoder":"ess1_receiver")"));
    EXPECT_TRUE(
        has(until(events, "connection-state"), R"({"event":"connection-state","state":"disconnected"})"));
    EXPECT_TRUE(session.status().streaming) << "the receiver's stop only ends its connection";
    block_on(Session::stop(std::move(session)));
    auto rest = test::events_until_stopped(events);
    EXPECT_TRUE(has(rest, R"({"event":"stream-stopped","reason":"session-stop"})"));
  }
}

TEST_F(EsEndToEnd, AReceiverReadsALiveSessionThroughTheRelay) {
  log::Capture capture;
  signaling::Config server;
  const auto relay_port = free_port(asio::ip::address_v4::loopback());
  server.relay = signaling::RelayConfig{.bind = {asio::ip::address_v4::loopback(), relay_port}};
  server.ice.es_relay = protocol::EsRelayInfo{"127.0.0.1", relay_port};
  server.ice.policy = protocol::IceTransportPolicy::relay;
  auto srv = block_on(signaling::Server::start(server));
  ASSERT_TRUE(srv) << srv.error().to_string();

  SessionConfig config = SessionConfig::defaults();
  config.mode = ServerMode{.url = srv->ws_url("127.0.0.1")};
  config.device_name = "Desk";
  config.stream = test_stream();
  config.es_stream_tls = true;
  auto [session, events] = start(config);
  until(events, "registered");
  ASSERT_TRUE(testing::wait_until([&] { return capture.contains("получен сессионный токен"); }, 10s));
  const auto h264 = dir.path() / "relay.h264";
  auto r = receive({"--signaling", srv->ws_url("127.0.0.1"), "--room", *session.status().room}, h264);

  auto opens = r.of("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(
      json::to_string(at(*opens[0], "payload")),
      fmt::format(R"({{"host":"127.0.0.1","port":{},"tls":true,"video":{{"codec":"h264","w":320,"h":240,)"
                  R"("fps":15}},"audio":{{"codec":"opus","sr":48000,"ch":2}},"relay":true}})",
                  relay_port));
  check_stream(r, h264);
  EXPECT_TRUE(capture.contains("relay: поток пошёл"));
  EXPECT_TRUE(capture.contains("es-stream пойдёт через ретранслятор host=127.0.0.1"));
  auto seen = until(events, "tv-stats");
  EXPECT_TRUE(has(seen, R"({"event":"connection-state","state":"connected"})"));
  block_on(Session::stop(std::move(session)));
  test::events_until_stopped(events);
  block_on(signaling::Server::shutdown(std::move(*srv)));
}

// The descriptors this process holds, by what they are (a socket, a pipe, a file...).
std::multiset<std::string> open_descriptors() {
  std::multiset<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (auto bracket = target.find('['); bracket != std::string::npos) target.resize(bracket);
    out.insert(target);
  }
  return out;
}

// Counts the pipelines alive from its making on: a tracer hook sees each element made, and a
// weak reference counts a pipeline's finalization.
struct CountingTracer {
  GstTracer parent;
};
struct CountingTracerClass {
  GstTracerClass parent;
};
G_DEFINE_TYPE(CountingTracer, counting_tracer, GST_TYPE_TRACER)
void counting_tracer_class_init(CountingTracerClass*) {}
void counting_tracer_init(CountingTracer*) {}

std::atomic<int> live_pipelines{0};

void on_element_new(GObject*, GstClockTime, GstElement* element) {
  if (!GST_IS_PIPELINE(element)) return;
  live_pipelines.fetch_add(1);
  g_object_weak_ref(
      G_OBJECT(element), [](gpointer, GObject*) { live_pipelines.fetch_sub(1); }, nullptr);
}

int count_pipelines() {
  static const bool hooked = [] {
    if (!media::init()) throw std::runtime_error("no GStreamer");
    // Lives as long as the process: the hook keeps it.
    auto* tracer = GST_TRACER(g_object_new(counting_tracer_get_type(), nullptr));
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(on_element_new));
    return true;
  }();
  (void)hooked;
  return live_pipelines.load();
}

// A receiver that says "hello" 100 times, each restarting the stream, leaves the session with
// the pipeline and the descriptors of one stream: those of each stream it replaced are released.
TEST_F(EsEndToEnd, AHundredRestartsLeaveTheResourcesOfOneStream) {
  ASSERT_EQ(count_pipelines(), 0);
  auto [session, events] = start(lan_config(false));
  until(events, "registered");
  const Status status = session.status();
  auto receive_after = [&](int hellos) {
    testing::Process p(
        {"/usr/bin/python3", LUMORA_ESS1_RECEIVER, "--signaling", status.ws_urls.at(0), "--room",
         *status.room, "--hellos", std::to_string(hellos), "--frames", "3", "--timeout", "120"},
        {.capture_stdout = true});
    std::vector<std::string> lines;
    while (auto line = p.read_line(120s)) lines.push_back(*line);
    EXPECT_EQ(p.wait_for(10s).value_or(-1), 0) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.contains(R"("event": "open")"); }),
        hellos);
  };
  // What one stream holds with no receiver: the count once the receiver's connections are gone.
  auto settled = [] {
    auto now = open_descriptors();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      auto next = open_descriptors();
      if (next == now) break;
      now = std::move(next);
    }
    return now;
  };
  receive_after(1);
  EXPECT_EQ(count_pipelines(), 1);
  const auto one_stream = settled();

  receive_after(100);
  EXPECT_EQ(count_pipelines(), 1) << "pipelines alive after 100 restarts";
  const auto after = settled();
  EXPECT_LE(after.size(), one_stream.size()) << fmt::format(
      "with the first stream: {}\nafter 100 restarts: {}", fmt::join(one_stream, " "), fmt::join(after, " "));
  block_on(Session::stop(std::move(session)));
  test::events_until_stopped(events);
  EXPECT_EQ(count_pipelines(), 0);
}

}  // namespace
}  // namespace lumora::session
