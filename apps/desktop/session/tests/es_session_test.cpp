// The es-stream's session side: a runtime on scripted senders with the real transport, a receiver
// on a loopback socket. The binary runs in a network namespace of its own, so that the addresses
// the desktop names are the test's: only `lo` at first; cases add cards as they need them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "es_descriptors.hpp"
#include "ess1_client.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/session/session.hpp"
#include "receiver_host.hpp"
#include "run.hpp"
#include "runtime_harness.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
namespace esstream = media::esstream;
using namespace std::chrono_literals;
using esstream::Track;
using test::block_on;
using test::Client;
using test::free_port;
using test::port_binds;
using test::RuntimeHarness;
using Lines = std::vector<std::string>;

// Splits `args` on blanks with no quoting, so an argument that holds a space cannot be passed.
// ASSERT_EQ returns from this helper alone: a failed command is recorded as a fatal failure, but
// the caller goes on to its next line.
void ip(const std::string& args) {
  std::vector<std::string> argv{"ip"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  ASSERT_EQ(testing::run(argv).status, 0) << args;
}

// Port 0 lets the system choose, so a case that uses it reads the real port from the
// "es-stream-open". Cases that need to know the port beforehand pass one.
SessionConfig es_config(std::uint16_t port = 0, bool tls = false) {
  SessionConfig c = SessionConfig::defaults();
  c.es_stream_port = port;
  c.es_stream_tls = tls;
  return c;
}

protocol::HelloPayload es_hello() { return test::receiver_hello({protocol::Transport::es_stream}); }

// The payload is `size` bytes of one value: the cases tell frames apart by `seq` and by the key
// flag. `size` matters only where the amount of waiting media does.
media::EsEvent frame_event(std::uint32_t seq, bool key, std::size_t size = 1000) {
  return media::EsEvent{media::EsEvent::Frame{{.track = Track::Video,
                                               .flags = key ? esstream::kKeyFrameFlags : std::uint8_t{0},
                                               .seq = seq,
                                               .payload = std::vector<std::uint8_t>(size, 7)}}};
}

// Builds what a receiver would put on the wire: the message's JSON as the payload of a control
// frame, with flags and pts 0. The braces only view the bytes of `text`, so it has to stay a named
// local until encode_frame has returned its own vector.
std::vector<std::uint8_t> control(const protocol::Body& body, std::uint32_t seq) {
  std::string text = protocol::Message::create(body).to_json();
  return esstream::encode_frame(Track::Control, 0, seq, 0,
                                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

class EsSessionTest : public ::testing::Test {
 protected:
  // Guards the machine the tests run on: the cases add bridges, addresses and a default route,
  // which must not land in a real network setup. A namespace with anything besides `lo` fails
  // here, before the first change is made.
  static void SetUpTestSuite() {
    // With -o each link takes one line, so the count of newlines is the count of links.
    auto links = testing::run({"ip", "-o", "link", "show"}, {.capture_stdout = true});
    ASSERT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << "not a private namespace";
    // In a new namespace `lo` exists but is down, and until it is up nothing can connect to
    // 127.0.0.1.
    ip("link set lo up");
  }

  // Hands the es-stream's queued events to the runtime as the run loop does, until `done` holds.
  template <class F>
  bool serve_until(RuntimeHarness& h, F done, std::chrono::milliseconds timeout = 10s) {
    // The limit is looked at only between passes, so a `done` that itself waits, as those calling
    // Client::next do, can overrun it by its own waiting time.
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool any = false;
      // The channel is asked for again before each event, because handling one may end the stream
      // and the channel with it; a null pointer ends the loop just as an empty channel does.
      while (auto* events = h.rt->es_events()) {
        auto e = events->try_recv();
        if (!e) break;
        h.rt->on_es_event(std::move(*e));
        any = true;
      }
      // The transport's events come second, after the sender's queue has been emptied.
      while (auto* events = h.rt->es_transport_events()) {
        auto e = events->try_recv();
        if (!e) break;
        h.rt->on_es_transport_event(std::move(*e));
        any = true;
      }
      // Checked after the queues are drained and before the clock, so at least one full pass is
      // made even with no time left. A `done` that is true from the start therefore means "drain
      // once".
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      // Sleeps only after a pass that found nothing, so a burst of events is worked through
      // without pauses.
      if (!any) std::this_thread::sleep_for(2ms);
    }
  }

  // The "es-stream-open" of a start, with everything else that was sent.
  static protocol::EsStreamOpenPayload opened(RuntimeHarness& h) {
    // Takes what was sent since the last call, so it fits once after each hello. The count is only
    // an EXPECT, but at() and std::get throw when the second message is missing or of another
    // type, which ends the case there.
    auto sent = h.sent();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.at(0).message_type(), "capabilities");
    return std::get<protocol::EsStreamOpenPayload>(sent.at(1).body);
  }
};

// Runs two hellos for each row. The second one checks the order of a restart: the old sender is
// stopped before the new one is built, and the stop is reported before the new start.
TEST_F(EsSessionTest, AHelloForEsStreamStartsTransportThenSenderAndAnnouncesIt) {
  struct Row {
    std::optional<std::uint32_t> width, height;
    std::uint32_t fps;
    std::uint64_t w, h;
  };
  // The first row sets no size and must be announced as 1920x1080; the second must be announced
  // exactly as configured, 640x360 at 25 frames a second.
  for (const auto& row : {Row{std::nullopt, std::nullopt, 60, 1920, 1080}, Row{640, 360, 25, 640, 360}}) {
    auto config = es_config();
    config.stream.width = row.width;
    config.stream.height = row.height;
    config.stream.fps = row.fps;
    // The sound is switched off here, yet the announcement below must still carry the opus format.
    config.stream.audio = media::AudioSource::None{};
    RuntimeHarness h({.config = config});
    log::Capture capture;
    h.feed(es_hello());
    auto open = opened(h);
    EXPECT_NE(open.port, 0) << "the port the system chose";
    // The port is copied from the answer because it cannot be known beforehand; the check above
    // has already made sure it is not 0. Every other field is compared with a fixed value.
    EXPECT_EQ(open, (protocol::EsStreamOpenPayload{
                        .host = "127.0.0.1",
                        .port = open.port,
                        .tls = false,
                        .video = {.codec = protocol::VideoCodec::h264,
                                  .w = row.w,
                                  .h = row.h,
                                  .fps = static_cast<std::uint16_t>(row.fps)},
                        .audio = {.codec = protocol::AudioCodec::opus, .sr = 48000, .ch = 2},
                    }))
        << "the sound's format whatever the audio setting, no relay";
    EXPECT_FALSE(json::to_json(open).contains("relay"));
    // The journal records the calls made on the scripted media in order, and take() empties it, so
    // the check after the second hello sees only that hello's calls.
    EXPECT_EQ(h.media->journal->take(), (Lines{"es build", "es start"}));
    EXPECT_EQ(h.media->es_configs.at(0), config.stream);
    // The first event comes from the hello itself and is not looked into; it is kept because the
    // second hello must give the same one again.
    Lines events = h.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], R"({"event":"stream-started","encoder":"scripted-es-h264","hardware":false})");
    EXPECT_TRUE(h.snapshot().streaming);
    EXPECT_EQ(h.snapshot().connection_state, "listening");
    EXPECT_TRUE(capture.contains(fmt::format(
        "es-stream запущен encoder=scripted-es-h264 pipeline=\"scripted es pipeline\" port={}", open.port)))
        << capture.text();
    EXPECT_TRUE(h.rt->es() && h.rt->es_events() && h.rt->es_transport_events());

    // A second hello restarts it, even for the same receiver.
    h.feed(es_hello());
    auto again = opened(h);
    // The new "stream-started" equals the first one word for word, as it names the encoder and not
    // the port.
    EXPECT_EQ(h.events(), (Lines{events[0], R"({"event":"stream-stopped","reason":"restart"})", events[1]}));
    EXPECT_EQ(h.media->journal->take(), (Lines{"es stop", "es build", "es start"}));
    EXPECT_TRUE(port_binds(open.port)) << "the first listener is gone";
    EXPECT_FALSE(port_binds(again.port));
    block_on(h.rt->stop_es_stream("session-stop"));
  }
}

// One runtime answers three hellos while the network changes between them, which shows that the
// address is chosen anew at each start and not once for the runtime.
TEST_F(EsSessionTest, TheReceiverIsToldTheAddressOnItsRouteAndTheCertificateNamesEveryAddress) {
  RuntimeHarness h({.config = es_config(0, true)});
  h.feed(es_hello());
  EXPECT_EQ(opened(h).host, "127.0.0.1") << "no address of its own";

  // A bridge serves as a network card here: it needs no hardware and takes addresses and routes
  // like one.
  ip("link add br0 type bridge");
  ip("addr add 192.168.1.20/24 dev br0");
  ip("link set br0 up");
  // With no TV known, the default route decides. br1, added next, has an address too but no route
  // beyond its own subnet, so it must not be chosen.
  ip("route add default via 192.168.1.1 dev br0");
  ip("link add br1 type bridge");
  ip("addr add 10.0.0.1/24 dev br1");
  ip("link set br1 up");
  h.feed(es_hello());
  EXPECT_EQ(opened(h).host, "192.168.1.20") << "the default route's";

  h.status->update([](Status& s) { s.tv.device = tv::TvDevice{.id = "tv", .host = "10.0.0.5"}; });
  h.feed(es_hello());
  auto open = opened(h);
  EXPECT_EQ(open.host, "10.0.0.1") << "the one facing the TV";
  EXPECT_TRUE(open.tls);
  // Reads the certificate from the running listener. The empty input makes s_client quit after the
  // handshake instead of waiting for text to send, and x509 then prints just the alternative
  // names.
  auto shown = testing::run({"sh", "-c",
                             fmt::format("openssl s_client -connect 127.0.0.1:{} </dev/null 2>/dev/null | "
                                         "openssl x509 -noout -ext subjectAltName",
                                         open.port)},
                            {.capture_stdout = true});
  EXPECT_NE(
      shown.out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20, IP Address:10.0.0.1\n"),
      std::string::npos)
      << shown.out;
  block_on(h.rt->stop_es_stream("session-stop"));
}

// Asks the runtime for its choice directly, with no stream started, so it needs neither the
// fixture nor its namespace. The relay is taken when it was offered, a token is there, and either
// the policy is `relay` or the desktop has no address of its own to give.
TEST(EsRelayChoice, OnlyWithAnOfferAndATokenAndThenByPolicyOrForWantOfAnAddress) {
  using Policy = std::optional<protocol::IceTransportPolicy>;
  struct Row {
    // Whether the ICE servers message carries a relay for the es-stream.
    bool offered;
    // Whether pairing was confirmed with a session token, which the relay target has to contain.
    bool token;
    Policy policy;
    bool own_address;
    bool relayed;
    // The whole first log record of the choice, or empty when nothing may be logged.
    std::string log;
  };
  const auto relay = protocol::IceTransportPolicy::relay;
  const auto all = protocol::IceTransportPolicy::all;
  // Without an offer nothing is logged even under the `relay` policy, while an offer without a
  // token is worth a warning. With an own address, `all` and no policy both mean a direct stream,
  // silently; the last row differs from the fourth only in lacking that address, and this alone
  // turns it to the relay.
  const std::vector<Row> rows = {
      {false, true, relay, false, false, ""},
      {true, false, relay, false, false,
       " WARN lumora_session: ретранслятор es-stream предложен, но сессионного токена нет"},
      {true, true, relay, true, true,
       " INFO lumora_session: es-stream пойдёт через ретранслятор host=relay.example port=9000 "
       "reason=\"политика relay\""},
      {true, true, all, true, false, ""},
      {true, true, std::nullopt, true, false, ""},
      {true, true, all, false, true,
       " INFO lumora_session: es-stream пойдёт через ретранслятор host=relay.example port=9000 "
       "reason=\"нет своего адреса для телевизора\""},
  };
  for (const auto& row : rows) {
    RuntimeHarness h;
    protocol::IceServersPayload served{.policy = row.policy};
    if (row.offered) served.es_relay = protocol::EsRelayInfo{"relay.example", 9000};
    h.feed(served);
    if (row.token) h.feed(protocol::PairConfirmPayload{.ok = true, .session_token = "TOKEN"});
    // Made after the messages were fed, so that lines logged while handling them do not count as
    // the choice's own.
    log::Capture capture;
    auto target = h.rt->es_relay_target(row.own_address);
    EXPECT_EQ(target.has_value(), row.relayed);
    if (target) {
      EXPECT_EQ(*target, (RelayTarget{"relay.example:9000", "TOKEN"}));
    }
    auto records = capture.records();
    EXPECT_EQ(records.empty() ? "" : log::format_record(records[0]), row.log);
  }
}

// In relay mode the desktop connects outwards, so the receiver is given the relay's host and port
// and the desktop opens no listener. The relay here refuses each attempt, which also shows that a
// start does not depend on reaching it.
TEST_F(EsSessionTest, ThroughTheRelayTheReceiverIsToldTheRelaysEndpoint) {
  // The retry delay is cut to 100 ms so that the second attempt comes soon.
  RuntimeHarness h({.config = es_config(), .es_timings = {.relay_retry = 100ms}});
  const std::uint16_t relay_port = free_port();  // nothing listens: each attempt fails
  h.feed(protocol::IceServersPayload{.policy = protocol::IceTransportPolicy::relay,
                                     .es_relay = protocol::EsRelayInfo{"127.0.0.1", relay_port}});
  h.feed(protocol::PairConfirmPayload{.ok = true, .session_token = "TOKEN"});
  log::Capture capture;
  h.feed(es_hello());
  auto open = opened(h);
  EXPECT_EQ(open.host, "127.0.0.1");
  EXPECT_EQ(open.port, relay_port);
  EXPECT_EQ(open.relay, true);
  EXPECT_TRUE(
      capture.contains(fmt::format("es-stream через ретранслятор addr=127.0.0.1:{} tls=false", relay_port)));
  // Port 0 in this line is not a port chosen by the system: there is no listener of its own to
  // name.
  EXPECT_TRUE(capture.contains(
      "es-stream запущен encoder=scripted-es-h264 pipeline=\"scripted es pipeline\" port=0"));
  // Drops the events of the start, so that the list below holds the attempts' errors and nothing
  // else.
  h.events();
  // A failed attempt is reported and repeated; the stream stays.
  Lines errors;
  // Each h.events() call hands over only what is new, so the texts are gathered across passes. Two
  // errors prove the repeat: the first attempt and one retry.
  ASSERT_TRUE(serve_until(h, [&] {
    for (auto& e : h.events()) errors.push_back(e);
    return errors.size() >= 2;
  }));
  const auto failed = fmt::format(
      R"({{"event":"error","message":"es-stream: ретранслятор: 127.0.0.1:{}: Connection refused"}})",
      relay_port);
  EXPECT_EQ(errors, (Lines{failed, failed}));
  EXPECT_TRUE(h.snapshot().streaming);
  block_on(h.rt->stop_es_stream("session-stop"));
}

// Each row breaks the start one step later: at the listener, at building the sender, at starting
// it. Whatever was opened before the failing step must be gone afterwards.
TEST_F(EsSessionTest, AFailedStartLeavesNoStreamAndNoListener) {
  struct Row {
    std::string name;
    // Sets up the failure after the runtime is made and before the hello; `port` is the one the
    // listener is configured with.
    std::function<void(RuntimeHarness&, std::uint16_t)> arrange;
    std::string error;
    // Shows how far the start got. It is empty when the port is taken, because the transport opens
    // before the sender is built.
    Lines journal;
  };
  // Both live outside the rows because the port must stay taken while the hello is handled. The
  // acceptor is declared after the context it uses, so it is destroyed first.
  std::optional<asio::io_context> io;
  std::optional<asio::ip::tcp::acceptor> taken;
  // An error with a cause and a context tells the two reports apart: a failed build gives the
  // whole chain, "сборка: конвейер", while a failed start gives only the outermost part, "сборка".
  Error chained("конвейер");
  chained.context("сборка");
  const std::vector<Row> rows = {
      {"port in use",
       [&](RuntimeHarness&, std::uint16_t port) {
         io.emplace();
         taken.emplace(*io, asio::ip::tcp::endpoint{asio::ip::address_v4::any(), port});
       },
       "es-stream: Address already in use", Lines{}},
      {"no pipeline", [&](RuntimeHarness& h, std::uint16_t) { h.media->es_failures.push_back(chained); },
       "граф es-stream: сборка: конвейер", Lines{"es build"}},
      {"no start", [&](RuntimeHarness& h, std::uint16_t) { h.media->es_start_result = unexpected(chained); },
       "старт графа es-stream: сборка", Lines{"es build", "es start"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fixed port instead of 0, because the first row has to occupy it and the last check of each
    // row has to try it.
    const std::uint16_t port = free_port();
    RuntimeHarness h({.config = es_config(port)});
    row.arrange(h, port);
    // The message that was fed is kept for its id: the error sent back must name it in
    // `relates_to`.
    auto hello = h.feed(es_hello());
    // The receiver waits for "es-stream-open": it is told why none comes.
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message_type(), "capabilities");
    EXPECT_EQ(sent[1].body,
              protocol::Body(protocol::ErrorPayload{
                  .code = "es-stream-unavailable", .message = row.error, .relates_to = hello.id}));
    Lines events = h.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], fmt::format(R"({{"event":"error","message":"{}"}})", row.error));
    EXPECT_EQ(h.snapshot().last_error, row.error);
    EXPECT_FALSE(h.snapshot().streaming);
    EXPECT_EQ(h.media->journal->take(), row.journal);
    EXPECT_FALSE(h.rt->es());
    // Frees the port the first row holds itself, otherwise the next check would fail on the test's
    // own acceptor. In the other rows the runtime's listener had been open by the time the sender
    // failed, so there the check proves that it was closed again.
    taken.reset();
    EXPECT_TRUE(port_binds(port));
  }
}

// On a Wayland desktop each transport asks the portal for a capture of its own and keeps it while
// it runs, so that starting or stopping one never closes the other's screen.
TEST_F(EsSessionTest, EachTransportKeepsItsOwnPortalCapture) {
  // XDG_STATE_HOME is where programs keep their state, so a temporary directory keeps the test
  // away from the user's own.
  testing::TempDir state;
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  auto config = es_config();
  config.stream.video = media::CaptureSource::Screen{};
  RuntimeHarness h({.config = config});
  h.media->wayland = true;
  // Each write end becomes the descriptor of one capture, and closed() tells whether the runtime
  // has let go of it. That shows which stream's stop ended which capture.
  test::WatchedFd webrtc, es, es_again;
  // Answers of the portal are queued before the start that will ask for one; three starts below
  // use three answers.
  h.media->portal_results.push_back(test::capture(webrtc.write_end, "t1"));
  block_on(h.rt->start_stream());
  ASSERT_TRUE(h.rt->webrtc() && h.rt->webrtc()->capture);

  h.media->portal_results.push_back(test::capture(es.write_end, "t2", 58));
  block_on(h.rt->start_es_stream());
  ASSERT_TRUE(h.rt->es()) << h.snapshot().last_error.value_or("");
  // The configured Screen has been replaced by the node and descriptor from the portal's answer,
  // 58 and the second write end, not those of the WebRTC capture.
  EXPECT_EQ(h.media->es_configs.at(0).video,
            (media::CaptureSource::PipeWire{.node_id = 58, .fd = es.write_end}));
  EXPECT_FALSE(webrtc.closed());
  EXPECT_FALSE(es.closed());

  block_on(h.rt->stop_es_stream("session-stop"));
  EXPECT_TRUE(es.closed()) << "the es-stream's portal session ends with it";
  EXPECT_FALSE(webrtc.closed());

  // The second half checks the opposite order: with a new es-stream running, the WebRTC stream is
  // the one that stops.
  h.media->portal_results.push_back(test::capture(es_again.write_end, "t3", 59));
  block_on(h.rt->start_es_stream());
  h.rt->stop_stream("remote");
  EXPECT_TRUE(webrtc.closed());
  EXPECT_FALSE(es_again.closed()) << "the WebRTC stream's stop leaves the es-stream's capture";
  block_on(h.rt->stop_es_stream("session-stop"));
  EXPECT_TRUE(es_again.closed());
  ::unsetenv("XDG_STATE_HOME");
}

// Follows one receiver from connecting to leaving, and then the stop. Between the steps the
// journal and the events are taken, so each check sees only what its own step caused.
TEST_F(EsSessionTest, AReceiverGetsKeyFramesAndItsControlsAreAnswered) {
  RuntimeHarness h({.config = es_config()});
  h.feed(es_hello());
  const auto port = opened(h).port;
  h.events();
  h.media->journal->take();
  // The queue of the first sender built, through which the test plays the encoder's part.
  auto& frames = *h.media->es_events.at(0);

  log::Capture capture;
  Client c(port);
  // The connection alone changes nothing in the snapshot: the transport queues an event, and the
  // runtime learns of it only when serve_until hands it over.
  ASSERT_TRUE(serve_until(h, [&] { return h.snapshot().connection_state == "connected"; }));
  EXPECT_EQ(h.events(), Lines{R"({"event":"connection-state","state":"connected"})"});
  EXPECT_EQ(h.media->journal->take(), Lines{"es keyframe"}) << "a key frame for each new receiver";
  EXPECT_TRUE(capture.contains("телевизор подключился к es-stream peer=127.0.0.1:"));

  // Frame 0 is not a key frame and a decoder could not start with it, so it must be held back; the
  // first frame to arrive is number 1.
  frames.send(frame_event(0, false));
  frames.send(frame_event(1, true));
  frames.send(frame_event(2, false));
  std::optional<esstream::EsFrame> f;
  // The frames pass through the runtime's event handling, so the loop has to keep serving while
  // the client waits; hence the short wait inside the condition.
  ASSERT_TRUE(serve_until(h, [&] { return (f = c.next(10ms)).has_value(); }));
  EXPECT_EQ(f->seq, 1u) << "the receiver starts with the key frame";

  const Uuid idr = Uuid::new_v4(), volume = Uuid::new_v4();
  // Six messages follow, numbered 0 to 5, and only the two with a command are answered. The last
  // holds a lone brace, which is not valid JSON.
  c.send(control(protocol::ControlPayload{.cmd = protocol::ControlCmd::idr, .request_id = idr}, 0));
  c.send(control(protocol::ControlPayload{.cmd = protocol::ControlCmd::volume_up, .request_id = volume}, 1));
  c.send(control(protocol::StatsPayload{.rtt_ms = 4, .fps = 30, .decoder = "hw"}, 2));
  c.send(control(protocol::SessionStopPayload{}, 3));
  c.send(control(protocol::OfferPayload{.sdp = "v=0"}, 4));
  c.send(esstream::encode_frame(Track::Control, 0, 5, 0, std::vector<std::uint8_t>{'{'}));
  std::vector<esstream::EsFrame> acks;
  // Video frames still arriving are skipped. The log line belongs to the last message sent, so
  // waiting for it as well as for both answers means that all six were handled before the checks
  // below.
  ASSERT_TRUE(serve_until(h, [&] {
    while (auto g = c.next(5ms))
      if (g->track == Track::Control) acks.push_back(std::move(*g));
    return acks.size() == 2 && capture.contains("es-stream: не разобрано управляющее сообщение");
  }));
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(acks[i].seq, i) << "consecutive numbers of the control track";
    EXPECT_EQ(acks[i].flags, 0);
    EXPECT_EQ(acks[i].pts, 0u);
  }
  auto ack = [&](std::size_t i) {
    auto m = protocol::Message::from_json(std::string(acks[i].payload.begin(), acks[i].payload.end()));
    return std::get<protocol::ControlAckPayload>(m->body);
  };
  EXPECT_EQ(ack(0), (protocol::ControlAckPayload{idr, protocol::ControlStatus::ok}));
  EXPECT_EQ(ack(1), (protocol::ControlAckPayload{volume, protocol::ControlStatus::unsupported}));
  EXPECT_EQ(h.media->journal->take(), Lines{"es keyframe"}) << "for the idr only";
  EXPECT_EQ(h.snapshot().tv_stats->decoder, "hw");
  // The statistics are the only one of the six messages that becomes an event for the user
  // interface; the stop and the offer leave just log lines.
  Lines events = h.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"({"event":"tv-stats","stats":{"rttMs":4)")) << events[0];
  EXPECT_TRUE(capture.contains("приёмник остановил сессию es-stream reason=remote"));
  EXPECT_TRUE(capture.contains("es-stream control: игнорируется type=offer"));
  EXPECT_TRUE(h.snapshot().streaming) << "a stop on the control track only logs";

  // The sender's own failures and end are reported, and the stream goes on.
  frames.send(media::EsEvent{media::EsEvent::Error{"поток: сбой"}});
  frames.send(media::EsEvent{media::EsEvent::Eos{}});
  ASSERT_TRUE(serve_until(h, [&] { return capture.contains("es-stream: конец потока графа"); }));
  EXPECT_EQ(h.events(), Lines{R"({"event":"error","message":"граф es-stream: поток: сбой"})"});

  // The two names differ on purpose of the check: the event reports the receiver as
  // "disconnected", while the snapshot returns to "listening" because the stream still waits for a
  // receiver.
  c.close();
  ASSERT_TRUE(serve_until(h, [&] { return h.snapshot().connection_state == "listening"; }));
  EXPECT_EQ(h.events(), Lines{R"({"event":"connection-state","state":"disconnected"})"});
  EXPECT_TRUE(capture.contains("телевизор отключился от es-stream reason=\"телевизор закрыл соединение\""));
  EXPECT_TRUE(h.snapshot().streaming);

  block_on(h.rt->stop_es_stream("session-stop"));
  EXPECT_EQ(h.events(), Lines{R"({"event":"stream-stopped","reason":"session-stop"})"});
  EXPECT_FALSE(h.snapshot().streaming);
  EXPECT_EQ(h.snapshot().connection_state, "closed");
  EXPECT_EQ(h.media->journal->take(), Lines{"es stop"});
  EXPECT_TRUE(port_binds(port));
  block_on(h.rt->stop_es_stream("session-stop"));
  EXPECT_TRUE(h.events().empty()) << "nothing to stop: nothing reported";
}

TEST_F(EsSessionTest, AReceiverThatFallsBehindGetsAKeyFrameAtOnce) {
  auto config = es_config();
  config.stream.bitrate_kbps = 100;  // about 57 KB of media may wait
  RuntimeHarness h({.config = config});
  h.feed(es_hello());
  // This client never reads after connecting, which is what makes it fall behind.
  Client c(opened(h).port);
  ASSERT_TRUE(serve_until(h, [&] { return h.snapshot().connection_state == "connected"; }));
  // Clears the key frame asked for when the receiver connected; otherwise the loop below would
  // take it for the one it waits for.
  h.media->journal->take();
  auto& frames = *h.media->es_events.at(0);
  frames.send(frame_event(0, true, 20'000));
  bool asked = false;
  // The sockets' own buffers fill up before media starts to wait, and their size is the system's
  // affair. The bound allows for that: 4999 frames of 20,000 bytes are about 100 MB. Once the
  // sockets are full, three waiting frames, 60,000 bytes, exceed the allowance.
  for (std::uint32_t seq = 1; seq < 5000 && !asked; ++seq) {
    frames.send(frame_event(seq, false, 20'000));
    // A single pass that hands the new frame to the runtime.
    serve_until(h, [] { return true; });
    // Looks without taking, so that the check after the loop still finds the entry.
    asked = !h.media->journal->snapshot().empty();
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(h.media->journal->take(), Lines{"es keyframe"});
  block_on(h.rt->stop_es_stream("session-stop"));
}

// A session in LAN mode on its own server, on the scripted media; frames are the test's to push.
struct LanSession {
  // Returns only once the room exists, since receivers need its name to join. Failures are thrown
  // because a constructor cannot use the ASSERT macros; the destructor then does not run, so it
  // can count on a session being there.
  LanSession() {
    SessionConfig config = es_config();
    // The port must be free on every address, not just on loopback, as receivers on another host
    // connect to it as well.
    config.mode = LanMode{.port = free_port(asio::ip::address_v4::any()), .tls = false};
    port = std::get<LanMode>(config.mode).port;
    auto started = block_on(Session::start(
        config, SessionOptions{.media = media, .make_tv = [](const std::optional<std::string>&) {
                                 return std::make_unique<test::ScriptedTv>();
                               }}));
    if (!started) throw std::runtime_error(started.error().to_string());
    session.emplace(std::move(started->object));
    events.emplace(std::move(started->events));
    if (!testing::wait_until([&] { return (room = session->status().room).has_value(); }, 10s))
      throw std::runtime_error("no room");
  }
  // Waits for the session to stop before the members it uses are destroyed.
  ~LanSession() { block_on(Session::stop(std::move(*session))); }

  // An ESS1 receiver that joins the room over signaling at `host`, run by `run` (a command line
  // maker: here or on another host).
  testing::Process receiver(
      const std::string& host, std::vector<std::string> extra,
      const std::function<std::vector<std::string>(std::vector<std::string>)>& run =
          [](std::vector<std::string> argv) { return argv; }) {
    std::vector<std::string> argv{"/usr/bin/python3", LUMORA_ESS1_RECEIVER,
                                  "--signaling",      fmt::format("ws://{}:{}/ws", host, port),
                                  "--room",           *room,
                                  "--frames",         "1",
                                  "--timeout",        "20"};
    // `run` gets the finished command line, options included, so it can wrap the whole of it in a
    // command that runs it elsewhere.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::Process(run(argv), {.capture_stdout = true});
  }
  // Pushes a key frame into the stream every 50 ms until `done` holds, collecting the session's
  // events as their JSON texts meanwhile. The scripted sender is looked at only once the stream
  // has started: its event comes after the sender was made.
  bool cast_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::uint32_t seq = 0;
    bool started = false;
    while (std::chrono::steady_clock::now() < end) {
      // Takes whatever is queued without waiting; the pace comes from the sleep at the end of the
      // pass.
      while (auto e = test::next_event(*events, 0ms)) {
        seen.push_back(json::to_json(*e));
        started = started || seen.back().starts_with(R"({"event":"stream-started")");
      }
      // back() is the newest sender, the one in use should the stream have been restarted. Before
      // the start the list may be empty, and back() on an empty vector is undefined, hence the
      // flag. Each frame is a key frame, so a receiver can begin with whichever comes next.
      if (started) media->es_events.back()->send(frame_event(seq++, true));
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::shared_ptr<test::ScriptedMedia> media = std::make_shared<test::ScriptedMedia>();
  std::uint16_t port = 0;
  std::optional<Session> session;
  std::optional<Receiver<SessionEvent>> events;
  std::optional<std::string> room;
  // Kept for the whole life of the session and never emptied, so a condition can look for an event
  // that came passes ago.
  std::vector<std::string> seen;
};

// What a receiver said, line by line, until it ended.
struct Said {
  // Keeps a reference, so the process has to outlive this object.
  explicit Said(testing::Process& p) : p(p) {}
  // Reads what has come by now; true once the receiver has ended ("done" or "error").
  bool poll() {
    // Goes on while lines keep coming within 10 ms of each other. `ended` is never reset, so later
    // calls still return true after the final line was read.
    while (auto line = p.read_line(10ms)) {
      lines.push_back(*line);
      if (line->contains(R"("event": "done")") || line->contains(R"("event": "error")")) ended = true;
    }
    return ended;
  }
  // A plain text search, so blanks count: the receiver writes one after the colon, as in "event":
  // "frame", while the session's own events have none.
  bool has(std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.contains(text); });
  }
  std::string all() const { return fmt::format("{}", fmt::join(lines, "\n")); }
  testing::Process& p;
  std::vector<std::string> lines;
  bool ended = false;
};

// When the listener cannot open (here: no descriptor left), the receiver that asked is told why in
// an "error" related to its hello, which it can act on, and its next hello tries again.
TEST_F(EsSessionTest, AListenerThatCannotOpenIsTheAskingReceiversErrorAndTheNextHelloTriesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own while checking";
#endif
  RuntimeHarness h;
  // The shared pool is made on first use: before the descriptors go.
  block_on([]() -> asio::awaitable<void> { co_return; }());
  // Declared outside the block because its id is needed after the descriptors have been given
  // back.
  protocol::Message hello;
  {
    // Holds the descriptors just for the hello: the end of the block frees them, and the second
    // hello below can open its listener.
    test::AllDescriptorsTaken taken;
    hello = h.feed(es_hello());
  }
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message_type(), "capabilities");
  const auto& error = std::get<protocol::ErrorPayload>(sent[1].body);
  EXPECT_EQ(error.code, "es-stream-unavailable");
  EXPECT_EQ(error.message, "es-stream: Too many open files");
  EXPECT_EQ(error.relates_to, hello.id);
  auto events = h.events();
  EXPECT_EQ(events.back(), R"({"event":"error","message":"es-stream: Too many open files"})");
  EXPECT_FALSE(h.rt->es());
  EXPECT_FALSE(h.snapshot().streaming);

  // Nothing is reset in between: the failed start must not stand in the way of a later one.
  h.feed(es_hello());
  EXPECT_NE(opened(h).port, 0) << "the next hello opens the listener";
  EXPECT_TRUE(h.rt->es());
  block_on(h.rt->stop_es_stream("session-stop"));
}

// The listener admits the receiver whose "hello" started the stream, from the address it reaches
// signaling from; another member of the room, which takes the "es-stream-open" that reaches every
// member and connects first, from the address it is a member from, is turned away: a WARN line
// and an "error" event name it. Both receivers are on a host of their own (10.77.0.2, 10.77.0.3).
TEST_F(EsSessionTest, OnlyTheReceiverThatAskedGetsTheStream) {
  log::Capture capture;
  test::ReceiverHost host;
  // A second address on the same interface gives the two receivers different sources, which is how
  // the listener tells them apart here.
  ASSERT_EQ(testing::run(host.inside({"ip", "addr", "add", "10.77.0.3/24", "dev", "lt1"})).status, 0);
  LanSession lan;
  auto on_host = [&](std::vector<std::string> argv) { return host.inside(std::move(argv)); };

  // Joins the room without a hello, so it never asks for the stream, and connects from the second
  // address.
  auto stranger_process =
      lan.receiver(test::ReceiverHost::kDesktop, {"--no-hello", "--source", "10.77.0.3"}, on_host);
  Said stranger(stranger_process);
  // The stranger must be in the room before the other one's hello, or it would miss the
  // announcement. An early end also stops the wait, so that a failed receiver does not use up the
  // ten seconds.
  ASSERT_TRUE(
      testing::wait_until([&] { return stranger.poll() || stranger.has(R"("event": "joined")"); }, 10s))
      << stranger.all();
  // The delay before connecting lets the stranger reach the listener first.
  auto asker_process = lan.receiver(test::ReceiverHost::kDesktop, {"--connect-after", "0.5"}, on_host);
  Said asker(asker_process);
  // The number after the address is the port the stranger happened to connect from, so only the
  // text before and after it is compared.
  auto refused = [&] {
    return std::any_of(lan.seen.begin(), lan.seen.end(), [](auto& e) {
      return e.starts_with(R"({"event":"error","message":"es-stream: подключение с 10.77.0.3:)") &&
             e.ends_with(R"( отклонено: это не приёмник, запросивший поток"})");
    });
  };
  // Both are polled on each pass, before the results are joined: with the calls inside the && the
  // second receiver's output would not be read until the first had ended.
  EXPECT_TRUE(lan.cast_until([&] {
    const bool stranger_ended = stranger.poll();
    const bool asker_ended = asker.poll();
    return stranger_ended && asker_ended && refused();
  })) << stranger.all()
      << asker.all() << fmt::format("{}", fmt::join(lan.seen, "\n"));

  EXPECT_TRUE(asker.has(R"("event": "frame")")) << asker.all();
  EXPECT_TRUE(asker.has(R"("event": "done")")) << asker.all();
  EXPECT_TRUE(stranger.has(R"("event": "open")")) << "the announcement reaches every member";
  // The announcement alone does not give access: the stranger knew where to connect, and still got
  // no frame and ended with an error.
  EXPECT_FALSE(stranger.has(R"("event": "frame")")) << stranger.all();
  EXPECT_TRUE(stranger.has(R"("event": "error")")) << stranger.all();
  EXPECT_TRUE(
      capture.contains("es-stream: подключение не от запросившего приёмника закрыто peer=10.77.0.3:"));
  EXPECT_TRUE(capture.contains("телевизор подключился к es-stream peer=10.77.0.2:"));
  EXPECT_FALSE(capture.contains("телевизор подключился к es-stream peer=10.77.0.3"));
}

// A receiver on this machine reaches signaling through 127.0.0.1 and the stream through the
// address "es-stream-open" names, another of this machine's addresses: it is the same host.
TEST_F(EsSessionTest, AReceiverOnThisMachineIsAdmittedFromAnyOfItsAddresses) {
  log::Capture capture;
  // The only address besides loopback, so it is the one announced. It has to exist before the
  // session starts and the receiver asks.
  ip("link add br0 type bridge");
  ip("addr add 192.168.7.20/24 dev br0");
  ip("link set br0 up");
  LanSession lan;
  auto process = lan.receiver("127.0.0.1", {});
  Said receiver(process);
  EXPECT_TRUE(lan.cast_until([&] { return receiver.poll(); })) << receiver.all();
  EXPECT_TRUE(receiver.has(R"("host": "192.168.7.20")")) << receiver.all();
  EXPECT_TRUE(receiver.has(R"("event": "frame")")) << receiver.all();
  EXPECT_TRUE(capture.contains("телевизор подключился к es-stream peer=192.168.7.20:"));
  EXPECT_FALSE(capture.contains("es-stream: подключение не от запросившего приёмника закрыто"));
}

// While the run task waits in a handler (here a TV connection that does not answer), frames
// still reach the receiver; and once it is free again, a flood of signaling texts queued
// meanwhile does not keep the es-stream's own events waiting behind it.
TEST_F(EsSessionTest, AWaitingOrFloodedLoopNeitherHoldsFramesNorStarvesTheEsStream) {
  constexpr int kFlood = 3000;
  testing::TempDir dir;
  // Creating this file sets off the peer's flood, so the test decides when it begins.
  const auto trigger = dir.path() / "flood";
  test::WsPeer peer(fmt::format("flood:{}:{}", kFlood, trigger.string()));
  auto media = std::make_shared<test::ScriptedMedia>();
  // Holds the scripted TV's connect until it is opened, which keeps the run task inside that one
  // handler for as long as the test needs.
  auto gate = std::make_shared<test::Gate>();
  auto journal = std::make_shared<test::ScriptedTv::Journal>();
  auto commands = make_channel<Cmd>();
  auto events = make_channel<SessionEvent>();
  SessionConfig config = es_config();
  config.mode = ServerMode{.url = ""};
  RunParams params{.config = config,
                   .url = fmt::format("ws://127.0.0.1:{}/ws", peer.port()),
                   .status = std::make_shared<SharedStatus>(),
                   .events = events,
                   .commands = commands,
                   .options = {.media = media, .make_tv = [&](const std::optional<std::string>&) {
                                 auto tv = std::make_unique<test::ScriptedTv>();
                                 tv->connect_gate = gate;
                                 tv->journal = journal;
                                 return tv;
                               }}};
  // The real run loop works on the runtime's threads while the test blocks on its own. The future
  // tells when the loop has ended.
  auto done =
      asio::co_spawn(asio::make_strand(runtime::executor()), run(std::move(params)), asio::use_future);
  std::optional<std::uint16_t> es_port;
  // The peer prints the messages it receives. Lines are read until the announcement comes, because
  // its port is needed to connect.
  while (!es_port) {
    auto line = peer.line();
    ASSERT_TRUE(line) << "no es-stream-open";
    std::smatch m;
    if (line->contains(R"("type":"es-stream-open")") &&
        std::regex_search(*line, m, std::regex(R"("port":(\d+))")))
      es_port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  commands->send(cmd::ConnectTv{tv::TvDevice{.id = "tv", .host = "10.0.0.9"}});
  // An entry in the TV's journal means that the connect has been called, so the run task is held.
  // Only then is the flood started, and its texts must queue up.
  ASSERT_TRUE(testing::wait_until([&] { return !journal->snapshot().empty(); }, 5s));
  std::ofstream(trigger).put('1');
  for (;;) {
    auto line = peer.line();
    ASSERT_TRUE(line) << "the flood never ended";
    if (*line == "flooded") break;
  }

  // Connects after the flood was sent, so the "connected" event is queued when the texts are
  // already there; it is the one that could starve.
  Client c(*es_port);
  std::optional<esstream::EsFrame> f;
  // The sink leads from the sender to the transport without the run task, which is what lets a
  // frame through while that task is held.
  auto& sink = *media->es_sinks.at(0);
  ASSERT_TRUE(sink) << "the runtime gave the sender a frame sink";
  const auto end = std::chrono::steady_clock::now() + 10s;
  // A frame sent before the connection is taken up may not arrive, so key frames are repeated
  // until one does. The 20 ms wait for an answer sets the pace.
  for (std::uint32_t seq = 0; !f && std::chrono::steady_clock::now() < end; ++seq) {
    sink(media::OutgoingFrame{.track = Track::Video,
                              .flags = esstream::kKeyFrameFlags,
                              .seq = seq,
                              .payload = std::vector<std::uint8_t>(100, 1)});
    f = c.next(20ms);
  }
  ASSERT_TRUE(f) << "a frame reaches the receiver while the run task waits";

  std::this_thread::sleep_for(200ms);  // the texts still on their way reach the reader
  gate->open();
  // Counts the statistics events that come before the "connected" one; -1 means it has not been
  // seen. Handled strictly in order of arrival, up to 3000 would come first; fewer than ten shows
  // that the loop takes turns.
  int stats_before = -1, stats = 0;
  while (stats_before < 0) {
    auto e = events->recv_for(10s);
    ASSERT_TRUE(e) << "no connection-state after " << stats << " stats";
    auto text = json::to_json(*e);
    if (text.starts_with(R"({"event":"tv-stats")")) ++stats;
    if (text == R"({"event":"connection-state","state":"connected"})") stats_before = stats;
  }
  EXPECT_LT(stats_before, 10) << "the es-stream's event waited behind the flood";
  commands->send(cmd::Stop{});
  // Waits with a limit, so a loop that does not end fails the case and does not hang it.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A receiver asking for key frames over and over gets every answer, and the encoder about two key
// frames a second.
TEST_F(EsSessionTest, IdrFromTheReceiverIsHonouredAtMostTwiceASecond) {
  RuntimeHarness h({.config = es_config()});
  h.feed(es_hello());
  const auto port = opened(h).port;
  Client c(port);
  ASSERT_TRUE(serve_until(h, [&] { return h.snapshot().connection_state == "connected"; }));
  // Removes the key frame given to the new receiver, which was not asked for by an idr.
  h.media->journal->take();
  constexpr std::uint32_t kAsks = 50;
  // Taken before the first request, so the measured time covers all of them and the allowance is
  // not set too low on a slow machine.
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < kAsks; ++i)
    c.send(
        control(protocol::ControlPayload{.cmd = protocol::ControlCmd::idr, .request_id = Uuid::new_v4()}, i));
  std::uint32_t acks = 0;
  ASSERT_TRUE(serve_until(h, [&] {
    while (auto g = c.next(5ms))
      if (g->track == Track::Control) ++acks;
    return acks == kAsks;
  }));
  const auto took = std::chrono::steady_clock::now() - t0;
  // Dividing the durations gives whole intervals, and the 1 stands for the request honoured at
  // once. With an interval of 500 ms, 1200 ms of asking allow 1 + 2 = 3 key frames for 50
  // requests.
  const auto allowed = 1 + took / Runtime::kIdrInterval;
  const auto keyframes = static_cast<long>(h.media->journal->take().size());
  EXPECT_GE(keyframes, 1);
  EXPECT_LE(keyframes, allowed) << "in "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
  // Half a second later the next one is honoured again.
  std::this_thread::sleep_for(Runtime::kIdrInterval);
  // Carries on the numbering of the control track: the burst used 0 to 49, so this one is 50.
  c.send(control(protocol::ControlPayload{.cmd = protocol::ControlCmd::idr, .request_id = Uuid::new_v4()},
                 kAsks));
  // Waits for the key frame itself, not for the answer, because an answer is also given to
  // requests that bring no key frame.
  ASSERT_TRUE(serve_until(h, [&] { return !h.media->journal->snapshot().empty(); }));
  EXPECT_EQ(h.media->journal->take(), Lines{"es keyframe"});
  block_on(h.rt->stop_es_stream("session-stop"));
}

}  // namespace
}  // namespace lumora::session
