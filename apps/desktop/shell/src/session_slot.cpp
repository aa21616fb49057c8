/*
 * Carries the events of a cast session to the page and clears the session's slot when they end.
 * Statistics are thinned to one per kind and tick, with the newest value kept for later, while
 * other events pass at once. One coroutine does all this, sleeping on a Notify that both the event
 * channel and a timer can wake. After the loop it stops the session, provided the slot still holds
 * that one.
 */
#include "lumora/desktop/session_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>
#include <utility>

#include <exception>

#include "lumora/core/async_channel.hpp"
#include "lumora/core/log.hpp"

namespace lumora::desktop {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kSessionSlotTarget = "lumora_desktop_lib";
}

namespace {

// The statistics events, which come as often as their senders like; every other event is let
// through as it comes.
constexpr std::size_t kStatsKinds = 2;
std::optional<std::size_t> stats_kind(const session::SessionEvent& event) {
  if (std::holds_alternative<session::event::Stats>(event)) return 0;
  if (std::holds_alternative<session::event::TvStats>(event)) return 1;
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> forward_events(std::shared_ptr<SessionSlot> slot, std::uint64_t session_id,
                                     lumora::Receiver<session::SessionEvent> events,
                                     std::shared_ptr<EventSink> sink, std::chrono::milliseconds stats_tick) {
  using Clock = std::chrono::steady_clock;
  auto executor = co_await asio::this_coro::executor;
  auto emit = [&](const session::SessionEvent& event) {
    // Each event names its session, so the page can tell a late one of an ended session.
    json::Value value = to_value(event);
    if (auto* fields = value.as_object()) fields->set("session_id", session_id);
    Result<> emitted =
        sink ? sink->emit("session-event", std::move(value)) : Result<>(fail("no window to emit to"));
    if (!emitted) LUMORA_WARN(kSessionSlotTarget, "emit", {"error", emitted.error().to_string()});
  };
  // Per statistics kind: the latest values not yet shown, and when the next may go.
  std::array<std::optional<session::SessionEvent>, kStatsKinds> held;
  // The clock's epoch lies in the past, so the first value of each kind is shown without delay.
  std::array<Clock::time_point, kStatsKinds> next_at{};
  auto wake = std::make_shared<Notify>(executor);
  asio::steady_timer timer(executor);
  // Set before the first try_recv, so that an event arriving after an empty look has something to
  // wake.
  events.set_waker(wake);
  for (;;) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> due;
    for (std::size_t k = 0; k < kStatsKinds; ++k) {
      if (!held[k]) continue;
      if (now >= next_at[k]) {
        emit(*held[k]);
        held[k].reset();
        next_at[k] = now + stats_tick;
      } else if (!due || next_at[k] < *due) {
        due = next_at[k];
      }
    }
    auto event = events.try_recv();
    if (!event) {
      if (events.drained()) break;  // the run task ended without "stopped"
      if (due) {
        timer.expires_at(*due);
        // A cancelled timer reports an error code and wakes nobody. The handler shares ownership
        // of wake, as it may run after the coroutine has moved on.
        timer.async_wait([wake](boost::system::error_code ec) {
          if (!ec) wake->wake();
        });
      }
      const bool woken = co_await wake->wait();
      timer.cancel();
      if (!woken) break;
      continue;
    }
    if (auto k = stats_kind(*event)) {
      // With a tick of 500 ms, values at 0, 100 and 200 ms show the first at once; the third
      // replaces the second in held and is shown at 500 ms.
      if (!held[*k] && now >= next_at[*k]) {
        emit(*event);
        next_at[*k] = now + stats_tick;
      } else {
        held[*k] = std::move(*event);
      }
      continue;
    }
    const bool stopped = std::holds_alternative<session::event::Stopped>(*event);
    // The last values shown before the end are the last ones measured.
    if (stopped) {
      for (auto& h : held) {
        if (h) emit(*std::exchange(h, std::nullopt));
      }
    }
    emit(*event);
    if (stopped) break;
  }
  events.set_waker(nullptr);
  events.close();

  auto held_slot = co_await slot->lock();
  // A newer session may already occupy the slot and must be left running, hence the comparison of
  // ids. The slot is emptied before the stop, and its lock is held until the stop is done, so
  // others who lock it wait for that.
  if (*held_slot && (*held_slot)->id() == session_id) {
    std::unique_ptr<CastSession> ended = std::move(*held_slot);
    co_await ended->stop();
  }
}

// Arguments are moved into the coroutine, which owns them until it ends. An exception has no
// caller to reach, so the completion handler logs it.
void spawn_forwarder(asio::any_io_executor executor, std::shared_ptr<SessionSlot> slot,
                     std::uint64_t session_id, lumora::Receiver<session::SessionEvent> events,
                     std::shared_ptr<EventSink> sink, std::chrono::milliseconds stats_tick) {
  asio::co_spawn(
      std::move(executor),
      forward_events(std::move(slot), session_id, std::move(events), std::move(sink), stats_tick),
      [session_id](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          LUMORA_ERROR(kSessionSlotTarget, "forwarder failed", {"session", session_id}, {"error", e.what()});
        } catch (...) {
          LUMORA_ERROR(kSessionSlotTarget, "forwarder failed", {"session", session_id});
        }
      });
}

}  // namespace lumora::desktop
