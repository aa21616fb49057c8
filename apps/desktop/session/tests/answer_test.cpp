// The answer to the WebRTC sender's offer, applied from a coroutine: a worker that awaits
// webrtcbin's reply serves other tasks meanwhile, and a stop during the wait ends it at once
// without leaving the late reply anything freed to touch.
#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "lumora/media/init.hpp"
#include "lumora/session/media.hpp"
#include "webrtc_peer.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long webrtcbin's own thread is held while it applies the answer.
constexpr auto kSlowApply = 300ms;

// Holds webrtcbin's thread at the moment the answer has made the connection stable, before it
// replies to the answer's promise: an answer that takes a while, as under load.
void hold_when_stable(GObject* webrtcbin, GParamSpec*, gpointer) {
  GstWebRTCSignalingState state{};
  g_object_get(webrtcbin, "signaling-state", &state, nullptr);
  if (state == GST_WEBRTC_SIGNALING_STATE_STABLE) std::this_thread::sleep_for(kSlowApply);
}

// A started sender and the answer a webrtcbin receiver gave to its offer.
struct Negotiated {
  std::unique_ptr<media::webrtc::Streamer> sender;
  std::optional<media::webrtc::StreamEvents> events;
  media::webrtc::test::Receiver receiver{false};
  std::string answer;
};

void negotiate(Negotiated& n) {
  auto created =
      media::webrtc::Streamer::create(media::webrtc::test::small_config(media::AudioSource::None{}));
  ASSERT_TRUE(created) << created.error();
  n.sender = std::move(created->sender);
  n.events.emplace(std::move(created->events));
  ASSERT_TRUE(n.receiver.start());
  ASSERT_TRUE(n.sender->start());
  // Bounds for a loaded machine under a sanitizer, where webrtcbin takes seconds to start.
  const auto end = Clock::now() + 30s;
  bool offered = false;
  while (!offered && Clock::now() < end) {
    auto event = n.events->recv_for(100ms);
    if (!event) continue;
    if (auto* offer = std::get_if<media::webrtc::OfferEvent>(&event->value)) {
      n.receiver.set_offer(offer->sdp);
      offered = true;
    }
  }
  ASSERT_TRUE(offered) << "no offer from the sender";
  auto answer = n.receiver.answers()->recv_for(30s);
  ASSERT_TRUE(answer) << "no answer from the receiver";
  n.answer = std::move(*answer);
  g_signal_connect(n.sender->webrtcbin(), "notify::signaling-state", G_CALLBACK(hold_when_stable), nullptr);
}

class AnswerOnThePool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(media::init()); }
};

TEST_F(AnswerOnThePool, OneWorkerServesOtherTasksWhileWebrtcbinAppliesTheAnswer) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> stop_after;  // a stop that races the answer
  };
  for (const Case& c : {Case{"applied", std::nullopt}, Case{"stopped", 50ms}}) {
    SCOPED_TRACE(c.name);
    Negotiated n;
    ASSERT_NO_FATAL_FAILURE(negotiate(n));

    // One thread, as a pool of one worker: the answer's wait and a ticker share it.
    asio::io_context io;
    bool done = false;
    int ticks = 0;
    std::optional<Result<>> applied;
    bool aborted = false;
    Clock::duration waited{};
    auto answering = [&]() -> asio::awaitable<void> {
      try {
        applied = co_await apply_answer(*n.sender, n.answer);
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto started = Clock::now();
          if (c.stop_after) {
            // As the run task races a message's handler against its stop signal.
            asio::steady_timer stop(io, *c.stop_after);
            (void)co_await (answering() || stop.async_wait(asio::use_awaitable));
          } else {
            co_await answering();
          }
          waited = Clock::now() - started;
          done = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(io);
          while (!done) {
            ++ticks;
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    io.run_for(20s);
    ASSERT_TRUE(done);
    std::cout << c.name << ": the answer's wait took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms, the other task ran " << ticks << " times on the same thread\n";
    if (c.stop_after) {
      // The handler ends there: no "таймаут" failure is reported for a stopping session.
      EXPECT_TRUE(aborted);
      EXPECT_FALSE(applied);
      EXPECT_LT(waited, kSlowApply) << "the stop waited for webrtcbin";
    } else {
      EXPECT_FALSE(aborted);
      ASSERT_TRUE(applied);
      EXPECT_TRUE(*applied) << applied->error();
      EXPECT_GE(waited, kSlowApply);
      EXPECT_LT(waited, media::webrtc::Streamer::kAnswerWait);
    }
    // A blocking wait would have held the thread for the whole of it. The stopped wait is too short
    // to count ticks on a loaded machine; that it ends before webrtcbin's reply is its proof.
    if (!c.stop_after)
      EXPECT_GE(ticks, static_cast<int>(std::min<Clock::duration>(waited, kSlowApply) / 5ms / 3));
    // Stopped and destroyed while webrtcbin may still hold the answer's promise.
    n.sender->stop();
    n.sender.reset();
  }
}

}  // namespace
}  // namespace lumora::session
