// Both senders seen from their owner: one shape for what `create` returns, events awaited from an
// Asio coroutine together with other sources, the channel closed at stop, and a sender that
// starts once.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

#include "lumora/core/async_channel.hpp"
#include "lumora/media/esstreamer.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/webrtc.hpp"
#include "webrtc_peer.hpp"

namespace lumora::media {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

static_assert(std::is_same_v<decltype(webrtc::Streamer::create(StreamConfig{}))::value_type,
                             Created<webrtc::Streamer, webrtc::StreamEvent>>);
static_assert(
    std::is_same_v<decltype(EsStreamer::create(StreamConfig{}))::value_type, Created<EsStreamer, EsEvent>>);

class SenderEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
};

// One coroutine, one wake-up flag over both senders' channels and a command channel: it takes
// the WebRTC offer and the first es-stream frames in whatever order they come, stops both senders
// on a command and ends when both channels are drained. Nothing here polls or sleeps.
TEST_F(SenderEvents, OneCoroutineAwaitsBothSendersAndSeesThemCloseAtStop) {
  // Made first, gone last: the senders' channels keep the wake-up flag, which lives on this
  // context, until each sender's pipeline is finalized.
  asio::io_context io;
  auto rtc = webrtc::Streamer::create(webrtc::test::small_config(AudioSource::None{}));
  ASSERT_TRUE(rtc) << rtc.error();
  auto es = EsStreamer::create(webrtc::test::small_config(AudioSource::None{}));
  ASSERT_TRUE(es) << es.error();
  auto commands = make_channel<std::string>();

  struct Seen {
    bool offer = false;
    int frames = 0;
    bool rtc_drained = false;
    bool es_drained = false;
  };
  // A bound for the whole exchange: a missed wake-up would otherwise hang here.
  asio::steady_timer guard(io, 20s);
  guard.async_wait([](boost::system::error_code) {});
  std::optional<Seen> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Seen> {
        auto notify = std::make_shared<Notify>(co_await asio::this_coro::executor);
        rtc->events.set_waker(notify);
        es->events.set_waker(notify);
        commands->set_waker(notify);
        Seen seen;
        bool stop_asked = false;
        for (;;) {
          if (auto c = commands->try_recv(); c && *c == "stop") {
            rtc->sender->stop();
            es->sender->stop();
            continue;
          }
          if (auto e = rtc->events.try_recv()) {
            seen.offer |= std::holds_alternative<webrtc::OfferEvent>(e->value);
            continue;
          }
          if (auto e = es->events.try_recv()) {
            seen.frames += std::holds_alternative<EsEvent::Frame>(e->value);
            continue;
          }
          if (seen.offer && seen.frames >= 3 && !stop_asked) {
            stop_asked = true;
            commands->send("stop");  // from "another source", as the session's commands arrive
            continue;
          }
          seen.rtc_drained = rtc->events.drained();
          seen.es_drained = es->events.drained();
          if (seen.rtc_drained && seen.es_drained) co_return seen;
          if (!co_await notify->wait()) co_return seen;
        }
      },
      [&](std::exception_ptr, Seen seen) {
        result = seen;
        guard.cancel();
      });

  ASSERT_TRUE(rtc->sender->start());
  ASSERT_TRUE(es->sender->start());
  io.run_for(20s);
  ASSERT_TRUE(result) << "the coroutine did not finish in time";
  const Seen seen = *result;
  EXPECT_TRUE(seen.offer);
  EXPECT_GE(seen.frames, 3);
  EXPECT_TRUE(seen.rtc_drained);
  EXPECT_TRUE(seen.es_drained);
}

// The WebRTC sender's own test covers its start rules; the es-stream sender does not start again
// after stop either, since its channel is closed then.
TEST_F(SenderEvents, AStoppedSenderDoesNotStartAgain) {
  GstState state{};
  auto es = EsStreamer::create(webrtc::test::small_config(AudioSource::None{}));
  ASSERT_TRUE(es) << es.error();
  ASSERT_TRUE(es->sender->start());
  es->sender->stop();
  auto es_restart = es->sender->start();
  ASSERT_FALSE(es_restart);
  EXPECT_EQ(es_restart.error().to_string(),
            "стример es-stream остановлен: для нового потока нужен новый стример");
  gst_element_get_state(es->sender->pipeline(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  while (es->events.try_recv()) {
  }
  EXPECT_TRUE(es->events.drained());
}

}  // namespace
}  // namespace lumora::media
