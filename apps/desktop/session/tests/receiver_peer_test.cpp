// A whole negotiation over the wire: a LAN session with the real in-process signaling server and
// a receiver written on Python's websockets (tv_peer.py) that joins the session's room, while
// scripted senders and a scripted TV stand in for the media engine and the LG TV. The binary runs
// in a network namespace of its own whose one network card (a bridge without ports) has
// 192.168.1.20 and the default route.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lumora/core/log.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/session/session.hpp"
#include "runtime_harness.hpp"
#include "signaling/endpoint.hpp"

namespace lumora::session {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using Lines = std::vector<std::string>;

// The events up to and including the first whose text starts with `start`; fails the test when
// none comes within 10 s.
Lines events_until(Receiver<SessionEvent>& events, std::string_view start) {
  Lines out;
  while (auto e = test::next_event(events)) {
    out.push_back(json::to_json(*e));
    if (out.back().starts_with(start)) return out;
  }
  ADD_FAILURE() << "no event " << start << " after " << fmt::format("{}", fmt::join(out, "\n"));
  return out;
}

bool logged(const log::Capture& capture, std::string_view message) {
  return testing::wait_until(
      [&] {
        auto records = capture.records();
        return std::ranges::any_of(records, [&](const log::Record& r) { return r.message == message; });
      },
      5s);
}

class ReceiverPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(test::make_lan(), ""); }
};

TEST_F(ReceiverPeerTest, NegotiatesWithAReceiverThroughTheServer) {
  log::Capture capture;
  auto tv_journal = std::make_shared<test::Journal>();
  SessionConfig config = SessionConfig::defaults();
  // A receiver page folder: the server serves it, so the status carries the page's link.
  const testing::TempDir page;
  std::ofstream(page.path() / "index.html") << "<!doctype html>";
  config.mode = LanMode{.port = 0, .tls = false, .static_dir = page.path().string()};
  config.device_name = "Desk";
  config.stream.fps = 60;
  config.tv = tv::TvDevice{.id = "tv-1", .host = "192.168.1.9"};
  SessionOptions options{.media = std::make_shared<test::ScriptedMedia>(),
                         .make_tv = [tv_journal](const std::optional<std::string>&) {
                           auto tv = std::make_unique<test::ScriptedTv>();
                           tv->journal = tv_journal;
                           return tv;
                         }};
  auto started = block_on(Session::start(config, options));
  ASSERT_TRUE(started) << started.error().to_string();
  auto& [session, events] = *started;

  // Registration: the room, the page's link into it, the TV taken over and its receiver launched.
  auto seen = events_until(events, R"({"event":"tv-receiver-launched")");
  ASSERT_EQ(seen.size(), 4u) << fmt::format("{}", fmt::join(seen, "\n"));
  EXPECT_EQ(seen[0], R"({"event":"signaling","state":"connected"})");
  EXPECT_TRUE(seen[1].starts_with(R"({"event":"registered")")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with(R"({"event":"tv-connected")")) << seen[2];
  Status status = session.status();
  ASSERT_TRUE(status.room);
  ASSERT_EQ(status.ws_urls.size(), 1u);
  const std::string& ws_url = status.ws_urls[0];
  const std::uint16_t port = signaling_port(ws_url);
  EXPECT_EQ(status.signaling, "registered");
  EXPECT_EQ(status.pair_code, status.room) << "the in-process server pairs by the room code";
  EXPECT_EQ(status.receiver_urls,
            (Lines{fmt::format("http://192.168.1.20:{}/?room={}", port, *status.room)}));
  EXPECT_EQ(
      tv_journal->snapshot(),
      (Lines{"connect 192.168.1.9", fmt::format("launch 192.168.1.20 {} {} false", port, *status.room)}));
  EXPECT_EQ(seen[3],
            fmt::format(R"({{"event":"tv-receiver-launched","host":"192.168.1.20","port":{},"room":"{}"}})",
                        port, *status.room));
  // The server's answers to the desktop's own requests: a token, and no ICE servers, which is no
  // failure.
  EXPECT_TRUE(logged(capture, "получен сессионный токен"));
  EXPECT_TRUE(logged(capture, "сервер не раздаёт STUN/TURN: только прямое соединение"));
  EXPECT_FALSE(session.status().last_error);

  testing::Process tv({"/usr/bin/python3", LUMORA_SESSION_TV_PEER, ws_url, *status.room},
                      {.capture_stdout = true});
  auto step = [&] { return tv.read_line(15s).value_or("(nothing)"); };

  ASSERT_EQ(step(), "step registered");
  seen = events_until(events, R"({"event":"peers")");
  EXPECT_EQ(session.status().peers.size(), 2u);

  ASSERT_EQ(step(), "step refused");
  EXPECT_EQ(session.status().last_error, "приёмник webos: H.264 обязателен (NFR-070)");
  ASSERT_EQ(step(), "step accepted");
  status = session.status();
  ASSERT_TRUE(status.receiver);
  EXPECT_EQ(status.receiver->capabilities.max_fps, 30u) << "the accepted hello is the one shown";
  ASSERT_EQ(step(), "step reported");
  seen = events_until(events, R"({"event":"tv-stats")");
  EXPECT_EQ(
      seen.back(),
      R"({"event":"tv-stats","stats":{"rttMs":12.5,"bitrateKbps":4000.0,"lossPct":0.0,"fps":30.0,"decoder":"hw","candidateType":"host"}})");
  ASSERT_EQ(step(), "step acked");

  // A control from the desktop that the receiver cannot carry out goes to the TV.
  ASSERT_EQ(step(), "step waiting");
  const Uuid request = Uuid::new_v4();
  session.control({.cmd = protocol::ControlCmd::volume_up, .request_id = request});
  ASSERT_EQ(step(), "request " + request.to_string());
  ASSERT_EQ(step(), "step retried");
  seen = events_until(events, R"({"event":"tv-control-ack")");
  EXPECT_EQ(seen.back(), fmt::format(R"({{"event":"tv-control-ack","request_id":"{}","status":"ok"}})",
                                     request.to_string()));
  EXPECT_EQ(tv_journal->snapshot().back(), "control volume-up");
  EXPECT_EQ(tv.wait_for(10s), 0);

  // The receiver has gone: the server says so, and the desktop forgets it.
  seen = events_until(events, R"({"event":"peers")");
  EXPECT_TRUE(testing::wait_until([&] { return !session.status().receiver; }, 5s));
  EXPECT_EQ(session.status().peers.size(), 1u);

  block_on(Session::stop(std::move(session)));
  auto rest = test::events_until_stopped(events);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), R"({"event":"stopped"})");
}

}  // namespace
}  // namespace lumora::session
