// Sessions end to end on loopback: the real in-process signaling server in LAN mode, the scripted
// Python peer in server mode. The test binary runs in a network namespace of its own whose one
// network card (a bridge without ports) has 192.168.1.20 and the default route.
#include "lumora/session/session.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "lumora/core/log.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/protocol/message.hpp"
#include "lumora/signaling/server.hpp"
#include "lumora/signaling/tls.hpp"
#include "run.hpp"
#include "runtime_harness.hpp"
#include "support.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::block_on;
using test::free_port;
using test::port_binds;
using test::WatchedFd;
using test::WsPeer;
using testing::run;

// The TV credentials of these sessions go to a file of the test's own, never to the user's store
// (no TV is paired here, so the file is never written).
std::string test_keystore() {
  static const testing::TempDir dir;
  return (dir.path() / "lg-tv.json").string();
}

// A receiver page folder, as a separate product would install one.
std::string receiver_page() {
  static const testing::TempDir dir;
  static const bool written = [] {
    std::ofstream(dir.path() / "index.html") << "<!doctype html><title>receiver</title>";
    return true;
  }();
  (void)written;
  return dir.path().string();
}

SessionConfig lan(std::uint16_t port, bool tls, std::optional<std::string> static_dir = {}) {
  SessionConfig c = SessionConfig::defaults();
  c.tv_keystore = test_keystore();
  c.mode = LanMode{.port = port, .tls = tls, .static_dir = std::move(static_dir)};
  c.device_name = "Desk";
  return c;
}

SessionConfig server(std::string url, std::optional<std::string> fingerprint = {},
                     std::optional<std::string> room = {}) {
  SessionConfig c = SessionConfig::defaults();
  c.tv_keystore = test_keystore();
  c.mode = ServerMode{
      .url = std::move(url), .fingerprint_sha256 = std::move(fingerprint), .room = std::move(room)};
  c.device_name = "Desk";
  return c;
}

Session::Started start(SessionConfig config, SessionOptions options = {}) {
  auto started = block_on(Session::start(std::move(config), std::move(options)));
  if (!started) throw std::runtime_error(started.error().to_string());
  return std::move(*started);
}

void stop(Session session) { block_on(Session::stop(std::move(session))); }

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

std::uint16_t port_of(const std::string& url) {
  std::smatch m;
  if (!std::regex_match(url, m, std::regex(R"(wss?://[^/]+:(\d+)/ws)"))) throw std::runtime_error(url);
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::string listeners() { return run({"ss", "-Hltn"}, {.capture_stdout = true}).out; }

// Waits for the DEBUG "recv" line of a message of type `type`.
bool received(log::Capture& capture, std::string_view type, std::chrono::milliseconds timeout = 5s) {
  return testing::wait_until(
      [&] {
        for (const auto& r : capture.records())
          if (r.message == "recv" && test::field(r, "type") == type) return true;
        return false;
      },
      timeout);
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(test::make_lan(), ""); }
};

TEST_F(SessionTest, LanWithoutTlsListsTheLocalUrlsAndConnectsOverLoopback) {
  auto [session, events] = start(lan(0, false, receiver_page()));
  Status status = session.status();
  ASSERT_EQ(status.ws_urls.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(status.ws_urls[0], m, std::regex(R"(ws://192\.168\.1\.20:(\d+)/ws)")))
      << status.ws_urls[0];
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  EXPECT_NE(port, 0) << "the port the system chose";
  // The session registers on its own right after the start, so this read may come before or after
  // the registration: the page's address, with the room once it is known.
  const std::string page = fmt::format("http://192.168.1.20:{}/", port);
  ASSERT_EQ(status.receiver_urls.size(), 1u);
  EXPECT_TRUE(status.receiver_urls[0] == page || status.receiver_urls[0].starts_with(page + "?room="))
      << status.receiver_urls[0];
  EXPECT_FALSE(status.tls_fingerprint);
  EXPECT_TRUE(status.signaling == "starting" || status.signaling == "connected" ||
              status.signaling == "registered")
      << status.signaling;

  EXPECT_EQ(json::to_json(*test::next_event(events)), R"({"event":"signaling","state":"connected"})");
  auto registered = test::next_event(events);
  ASSERT_TRUE(registered && std::holds_alternative<event::Registered>(*registered))
      << "the server answered the registration";
  const std::string room = std::get<event::Registered>(*registered).room;
  status = session.status();
  EXPECT_EQ(status.signaling, "registered");
  EXPECT_EQ(status.room, room);
  EXPECT_EQ(status.receiver_urls,
            (std::vector<std::string>{fmt::format("http://192.168.1.20:{}/?room={}", port, room)}));

  const auto id = session.id();
  auto before = std::chrono::steady_clock::now();
  stop(std::move(session));
  EXPECT_LT(elapsed_since(before), 2500ms);
  EXPECT_EQ(test::events_until_stopped(events), (std::vector<std::string>{R"({"event":"stopped"})"}));
  EXPECT_FALSE(test::next_event(events, 100ms)) << "the channel is closed";

  // The same port again at once.
  auto again = start(lan(port, false));
  EXPECT_GT(again.object.id(), id);
  EXPECT_EQ(again.object.status().ws_urls[0], fmt::format("ws://192.168.1.20:{}/ws", port));
  EXPECT_EQ(json::to_json(*test::next_event(again.events)), R"({"event":"signaling","state":"connected"})");
  stop(std::move(again.object));
}

TEST_F(SessionTest, LanWithTlsPinsItsOwnCertificate) {
  auto [session, events] = start(lan(0, true, receiver_page()));
  Status status = session.status();
  ASSERT_EQ(status.ws_urls.size(), 1u);
  EXPECT_TRUE(status.ws_urls[0].starts_with("wss://192.168.1.20:")) << status.ws_urls[0];
  EXPECT_TRUE(status.receiver_urls[0].starts_with("https://192.168.1.20:")) << status.receiver_urls[0];
  ASSERT_TRUE(status.tls_fingerprint);
  // The certificate as openssl sees it: the loopback names and the local address, and the
  // fingerprint the session reports.
  auto port = port_of(status.ws_urls[0]);
  auto seen = run({"/bin/sh", "-c",
                   fmt::format("openssl s_client -connect 127.0.0.1:{} </dev/null 2>/dev/null | "
                               "openssl x509 -noout -fingerprint -sha256 -ext subjectAltName",
                               port)},
                  {.capture_stdout = true});
  EXPECT_NE(seen.out.find("sha256 Fingerprint=" + *status.tls_fingerprint), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20"), std::string::npos)
      << seen.out;
  EXPECT_EQ(json::to_json(*test::next_event(events)), R"({"event":"signaling","state":"connected"})");
  auto registered = test::next_event(events);
  EXPECT_TRUE(registered && std::holds_alternative<event::Registered>(*registered));
  stop(std::move(session));
  EXPECT_EQ(test::events_until_stopped(events), (std::vector<std::string>{R"({"event":"stopped"})"}));
}

// The page's "open in a browser" links point at the receiver page that the in-process server
// serves: without one every such address would answer 404, so none is listed.
TEST_F(SessionTest, ReceiverPageAddressesOnlyForAPageThatIsServed) {
  const testing::TempDir empty;
  struct Case {
    const char* what;
    std::optional<std::string> static_dir;
    bool listed;
  };
  const Case cases[] = {
      {"no page folder", std::nullopt, false},
      {"a folder that does not exist", (empty.path() / "missing").string(), false},
      {"a folder without index.html", empty.path().string(), false},
      {"a receiver page", receiver_page(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [session, events] = start(lan(0, false, c.static_dir));
    const Status status = session.status();
    ASSERT_EQ(status.ws_urls.size(), 1u);
    const auto port = port_of(status.ws_urls[0]);
    if (c.listed) {
      // With the room once the registration has come back, which may be before this read.
      ASSERT_EQ(status.receiver_urls.size(), 1u);
      EXPECT_TRUE(status.receiver_urls[0].starts_with(fmt::format("http://192.168.1.20:{}/", port)))
          << status.receiver_urls[0];
      auto page =
          run({"curl", "-s", "-w", " %{http_code}", status.receiver_urls[0]}, {.capture_stdout = true});
      EXPECT_EQ(page.out, "<!doctype html><title>receiver</title> 200");
    } else {
      EXPECT_TRUE(status.receiver_urls.empty()) << status.receiver_urls[0];
    }
    stop(std::move(session));
  }
}

TEST_F(SessionTest, ATakenPortFailsTheStartWithTheServersText) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::any(), 0});
  const auto port = taken.local_endpoint().port();
  auto started = block_on(Session::start(lan(port, true)));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), fmt::format("bind 0.0.0.0:{}: Address already in use", port));
  taken.close();
  auto [session, events] = start(lan(port, true));
  stop(std::move(session));
}

TEST_F(SessionTest, ServerModeOpensNoListenerAndEndsWhenItCannotConnect) {
  const auto port = free_port();
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", port);
  const std::string before = listeners();
  auto [session, events] = start(server(url));
  Status status = session.status();
  EXPECT_EQ(status.ws_urls, (std::vector<std::string>{url}));
  EXPECT_TRUE(status.receiver_urls.empty());
  EXPECT_FALSE(status.tls_fingerprint);
  EXPECT_EQ(listeners(), before);

  const std::string error = fmt::format("signaling connect {}: Connection refused", url);
  EXPECT_EQ(test::events_until_stopped(events),
            (std::vector<std::string>{fmt::format(R"({{"event":"error","message":"{}"}})", error),
                                      R"({"event":"stopped"})"}));
  status = session.status();
  EXPECT_EQ(status.signaling, "starting") << "a failed connection leaves the state as it was";
  EXPECT_EQ(status.last_error, error);

  // The run task has ended: commands are dropped and the stop does not wait.
  session.request_keyframe();
  auto t = std::chrono::steady_clock::now();
  stop(std::move(session));
  EXPECT_LT(elapsed_since(t), 500ms);
}

TEST_F(SessionTest, AFingerprintMismatchEndsTheSession) {
  signaling::Config config;
  config.tls = signaling::SelfSigned{{"127.0.0.1"}};
  auto srv = block_on(signaling::Server::start(config));
  ASSERT_TRUE(srv);
  std::string other = srv->tls()->fingerprint;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  const std::string url = srv->ws_url("127.0.0.1");
  auto [session, events] = start(server(url, other));
  EXPECT_EQ(session.status().tls_fingerprint, other);
  EXPECT_EQ(
      test::events_until_stopped(events),
      (std::vector<std::string>{
          fmt::format(
              R"({{"event":"error","message":"signaling connect {}: certificate fingerprint mismatch"}})",
              url),
          R"({"event":"stopped"})"}));
  EXPECT_EQ(session.status().signaling, "starting");
  stop(std::move(session));
  block_on(signaling::Server::shutdown(std::move(*srv)));
}

TEST_F(SessionTest, RegistersAsPcAndSaysGoodbyeOnStop) {
  WsPeer peer("record");
  // A fingerprint given with a "ws://" URL is not used.
  auto [session, events] =
      start(server(fmt::format("ws://127.0.0.1:{}/ws", peer.port()), std::string(95, 'A'), "4242"));
  auto first = peer.line();
  ASSERT_TRUE(first && first->starts_with("recv "));
  auto message = protocol::Message::from_json(first->substr(5));
  ASSERT_TRUE(message) << *first;
  const auto& reg = std::get<protocol::RegisterPayload>(message->body);
  EXPECT_EQ(reg.role, protocol::Role::pc);
  EXPECT_EQ(reg.device_name, "Desk");
  EXPECT_EQ(reg.room, "4242");
  EXPECT_FALSE(reg.session_token);
  EXPECT_FALSE(reg.platform);
  EXPECT_FALSE(reg.device_id.is_nil());

  stop(std::move(session));
  auto goodbye = peer.line();
  ASSERT_TRUE(goodbye && goodbye->starts_with("recv "));
  auto bye = protocol::Message::from_json(goodbye->substr(5));
  ASSERT_TRUE(bye);
  EXPECT_EQ(std::get<protocol::SessionStopPayload>(bye->body).reason, "pc-stopped");
  EXPECT_EQ(peer.line(), "closed 1000");
  EXPECT_EQ(
      test::events_until_stopped(events),
      (std::vector<std::string>{R"({"event":"signaling","state":"connected"})", R"({"event":"stopped"})"}));
}

TEST_F(SessionTest, OddMessagesFromTheServerAndItsClose) {
  log::Capture capture;
  WsPeer peer("odd");
  auto [session, events] = start(server(fmt::format("ws://127.0.0.1:{}/ws", peer.port())));
  EXPECT_EQ(test::events_until_stopped(events),
            (std::vector<std::string>{
                R"({"event":"signaling","state":"connected"})", R"({"event":"peers","peers":[]})",
                R"({"event":"signaling","state":"closed"})", R"({"event":"stopped"})"}));
  EXPECT_EQ(session.status().signaling, "stopped");
  EXPECT_FALSE(session.status().last_error);
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.level == log::Level::warn)
      warnings.push_back(r.message + " " + test::field(r, "error").value_or(""));
  ASSERT_EQ(warnings.size(), 1u) << "one line for the text that is not JSON; binary and ping pass silently";
  EXPECT_TRUE(warnings[0].starts_with("bad message from signaling invalid message: ")) << warnings[0];
  EXPECT_TRUE(received(capture, "discover", 0ms)) << "the message after the bad one is handled";
  EXPECT_TRUE(peer.line().value_or("").starts_with("recv "));
  EXPECT_EQ(peer.line(), "pong");
  EXPECT_EQ(peer.line(), "closed 1000");
  stop(std::move(session));
}

TEST_F(SessionTest, ADroppedConnectionIsReportedAndEndsTheSession) {
  WsPeer peer("drop");
  auto [session, events] = start(server(fmt::format("ws://127.0.0.1:{}/ws", peer.port())));
  EXPECT_EQ(test::events_until_stopped(events),
            (std::vector<std::string>{
                R"({"event":"signaling","state":"connected"})",
                R"({"event":"error","message":"signaling: connection closed without a closing handshake"})",
                R"({"event":"stopped"})"}));
  EXPECT_EQ(session.status().signaling, "stopped");
  stop(std::move(session));
}

// The run task on its own: the commands behind a stop are never carried out.
TEST_F(SessionTest, NothingQueuedBehindAStopIsSent) {
  WsPeer peer("record");
  auto gate = std::make_shared<test::Gate>();
  auto journal = std::make_shared<test::ScriptedTv::Journal>();
  auto commands = make_channel<Cmd>();
  auto events = make_channel<SessionEvent>();
  auto status = std::make_shared<SharedStatus>();
  SessionConfig config = server("");
  config.tv_keystore = "/var/lib/lumora-test/tv-keys.json";
  std::optional<std::string> keystore;
  RunParams params{.config = config,
                   .url = fmt::format("ws://127.0.0.1:{}/ws", peer.port()),
                   .status = status,
                   .events = events,
                   .commands = commands,
                   .options = {.make_tv = [&](const std::optional<std::string>& path) {
                     keystore = path;
                     auto tv = std::make_unique<test::ScriptedTv>();
                     tv->connect_gate = gate;
                     tv->journal = journal;
                     return tv;
                   }}};
  auto done =
      asio::co_spawn(asio::make_strand(runtime::executor()), run(std::move(params)), asio::use_future);
  ASSERT_TRUE(peer.line().value_or("").starts_with("recv "));  // register

  // The loop waits inside the TV connection while the stop and a control queue up behind it.
  commands->send(cmd::ConnectTv{tv::TvDevice{.id = "tv", .host = "10.0.0.9"}});
  ASSERT_TRUE(testing::wait_until([&] { return !journal->snapshot().empty(); }, 5s));
  commands->send(cmd::Stop{});
  commands->send(cmd::Control{{.cmd = protocol::ControlCmd::mute, .request_id = Uuid::new_v4()}});
  gate->open();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  auto bye = protocol::Message::from_json(peer.line().value_or("recv ").substr(5));
  ASSERT_TRUE(bye) << "the next text is the goodbye, not the control";
  EXPECT_EQ(bye->message_type(), "session-stop");
  EXPECT_EQ(peer.line(), "closed 1000");
  EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"connect 10.0.0.9", "disconnect"}));
  EXPECT_EQ(keystore, config.tv_keystore) << "the TV manager keeps its credentials in the configured file";
}

// The stop reaches the run task inside its long waits: the portal's dialog that the user has not
// answered, and a TV's pairing that waits for the remote. It cancels the wait, the session ends
// at once with "stopped" last, and when the wait's gate opens afterwards nothing is started.
TEST_F(SessionTest, StopEndsTheLongWaitsAndNothingStartsAfterIt) {
  // No saved portal choice of the user's: the test's own state folder.
  const testing::TempDir state;
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  enum class Wait { portal_dialog, tv_pairing };
  for (Wait wait : {Wait::portal_dialog, Wait::tv_pairing}) {
    const bool portal = wait == Wait::portal_dialog;
    SCOPED_TRACE(portal ? "portal dialog held open" : "TV pairing held open");
    WsPeer peer("hello");
    auto gate = std::make_shared<test::Gate>();
    auto media = std::make_shared<test::ScriptedMedia>();
    auto tv_journal = std::make_shared<test::Journal>();
    SessionOptions options{.media = media, .make_tv = [&](const std::optional<std::string>&) {
                             auto tv = std::make_unique<test::ScriptedTv>();
                             tv->journal = tv_journal;
                             if (!portal) tv->connect_gate = gate;
                             return tv;
                           }};
    SessionConfig config = server(fmt::format("ws://127.0.0.1:{}/ws", peer.port()));
    // The capture the dialog hands out once the gate opens; the pipe tells when it is released.
    WatchedFd remote;
    if (portal) {
      media->wayland = true;
      media->portal_gate = gate;
      media->portal_results.push_back(test::capture(remote.write_end, "token-after-stop"));
    } else {
      ::close(remote.write_end);
      config.tv = tv::TvDevice{.id = "tv", .host = "10.0.0.9"};
    }
    const std::string before = listeners();
    auto [session, events] = start(config, options);
    ASSERT_TRUE(testing::wait_until(
        [&] { return !(portal ? media->journal->snapshot() : tv_journal->snapshot()).empty(); }, 10s));

    auto t = std::chrono::steady_clock::now();
    stop(std::move(session));
    EXPECT_LT(elapsed_since(t), 1500ms) << "the stop waited for the long wait to end by itself";
    auto seen = test::events_until_stopped(events, 2s);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), R"({"event":"stopped"})");
    for (const auto& e : seen) EXPECT_FALSE(e.starts_with(R"({"event":"error")")) << e;

    // The wait would have ended now; it was given up, and nothing follows it.
    gate->open();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(test::next_event(events, 200ms)) << "an event after \"stopped\"";
    if (portal) {
      EXPECT_EQ(media->journal->snapshot(),
                (std::vector<std::string>{"portal screen cursor=true token=none", "portal cancelled"}));
      EXPECT_TRUE(remote.closed()) << "the capture that came after the stop is kept";
    } else {
      EXPECT_EQ(tv_journal->snapshot(),
                (std::vector<std::string>{"connect 10.0.0.9", "connect cancelled", "disconnect"}));
      EXPECT_TRUE(media->journal->snapshot().empty()) << "the hello behind the pairing is not served";
    }
    // The scripted server's own listener may have gone by now; none came.
    std::istringstream now(listeners());
    for (std::string line; std::getline(now, line);)
      EXPECT_NE(before.find(line), std::string::npos) << "a listener was opened: " << line;
  }
  ::unsetenv("XDG_STATE_HOME");
}

TEST_F(SessionTest, StopIsBoundedWhileATvOperationIgnoresIt) {
  auto gate = std::make_shared<test::Gate>();
  auto journal = std::make_shared<test::ScriptedTv::Journal>();
  SessionOptions options;
  options.timings.stop_wait = 1s;
  options.make_tv = [&](const std::optional<std::string>&) {
    auto tv = std::make_unique<test::ScriptedTv>();
    tv->connect_gate = gate;
    tv->heeds_cancel = false;
    tv->journal = journal;
    return tv;
  };
  auto [session, events] = start(lan(0, false), options);
  const auto port = port_of(session.status().ws_urls[0]);
  EXPECT_EQ(json::to_json(*test::next_event(events)), R"({"event":"signaling","state":"connected"})");
  session.connect_tv(tv::TvDevice{.id = "tv", .host = "10.0.0.9"});
  ASSERT_TRUE(testing::wait_until([&] { return !journal->snapshot().empty(); }, 5s));
  // The run task now waits inside the TV connection; what it reported before (the registration,
  // when the server's answer came before the command) is already queued.
  while (test::next_event(events, 100ms)) {
  }

  auto before = std::chrono::steady_clock::now();
  stop(std::move(session));
  auto took = elapsed_since(before);
  EXPECT_GE(took, 1s);
  // 1 s for the run task, then the server's 2 s grace for the connection the run task still holds.
  EXPECT_LT(took, 6s) << "the wait for the run task, then the server's shutdown";
  EXPECT_TRUE(port_binds(port)) << "the server is gone although the run task still waits";
  EXPECT_FALSE(test::next_event(events, 100ms));

  // The run task finishes on its own later, its "stopped" last, and launches nothing on the TV
  // that answered after the stop.
  gate->open();
  auto rest = test::events_until_stopped(events);
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"event":"stopped"})"}));
  EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"connect 10.0.0.9", "disconnect"}));
}

// The CPU time this process uses over 1.5 s of idling.
std::chrono::milliseconds cpu_while_idle() {
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  std::this_thread::sleep_for(200ms);
  auto before = cpu();
  std::this_thread::sleep_for(1500ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
}

TEST_F(SessionTest, AnIdleSessionUsesNoCpu) {
  auto [session, events] = start(lan(0, true));
  EXPECT_EQ(json::to_json(*test::next_event(events)), R"({"event":"signaling","state":"connected"})");
  EXPECT_LT(cpu_while_idle(), 30ms) << "a busy loop would use the whole 1.5 s";
  stop(std::move(session));
}

// A handle released without a stop closes the command channel; the loop goes on, asleep.
TEST_F(SessionTest, AClosedCommandChannelKeepsTheLoopAsleep) {
  std::optional<WsPeer> peer(std::in_place, "record");
  auto commands = make_channel<Cmd>();
  auto events = make_channel<SessionEvent>();
  RunParams params{.config = server(""),
                   .url = fmt::format("ws://127.0.0.1:{}/ws", peer->port()),
                   .status = std::make_shared<SharedStatus>(),
                   .events = events,
                   .commands = commands};
  auto done =
      asio::co_spawn(asio::make_strand(runtime::executor()), run(std::move(params)), asio::use_future);
  ASSERT_TRUE(peer->line().value_or("").starts_with("recv "));  // register
  commands->close();
  EXPECT_LT(cpu_while_idle(), 30ms) << "a closed source must not wake the loop again and again";

  peer.reset();  // the server goes away: the session ends by itself
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  Receiver<SessionEvent> received(events);
  auto all = test::events_until_stopped(received, 1s);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), R"({"event":"stopped"})");
}

}  // namespace
}  // namespace lumora::session
