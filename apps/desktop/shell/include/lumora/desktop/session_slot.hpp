#pragma once
// The shell's session slot and the forwarder that carries a session's events to the page.
//
// `AppState` holds one FIFO-fair async mutex over an optional running session, so at most one
// session exists. The session leaves the slot only through `stop_session` or its forwarder, and
// either ends it with `CastSession::stop` while holding the lock. A forwarder knows its session by
// id and never takes a newer one out of the slot.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lumora/core/async_mutex.hpp"
#include "lumora/core/channel.hpp"
#include "lumora/core/error.hpp"
#include "lumora/desktop/router.hpp"
#include "lumora/protocol/payloads.hpp"
#include "lumora/session/receivers.hpp"
#include "lumora/session/records.hpp"
#include "lumora/session/started.hpp"
#include "lumora/tv/records.hpp"

namespace lumora::desktop {

// Sends an invitation to a receiver and settles the reply: success, or the failure's text.
// Taken from the session under the slot's lock and used without it.
using Inviter =
    std::function<boost::asio::awaitable<Result<>>(session::receivers::Receiver receiver, std::string code)>;

// One running cast session as the slot holds it.
class CastSession {
 public:
  virtual ~CastSession() = default;
  // Unique within the process: tells this session from a later one in the same slot.
  virtual std::uint64_t id() const = 0;
  virtual session::Status status() const = 0;
  // Each hands one command to the session's run task and never waits.
  virtual void request_keyframe() = 0;
  virtual void control(protocol::ControlPayload control) = 0;
  virtual void connect_tv(tv::TvDevice device) = 0;
  virtual void disconnect_tv() = 0;
  virtual void tv_control(protocol::ControlPayload control) = 0;
  virtual Inviter inviter() const = 0;
  // Ends the session: the stop command, a bounded wait for the run task, then the in-process
  // signaling server's shutdown. Called once, after the session has left the slot.
  virtual boost::asio::awaitable<void> stop() = 0;
};

// The started session and every event of it in order; "stopped" is the last, then the channel
// closes.
using StartedSession = session::Started<std::unique_ptr<CastSession>, session::SessionEvent>;

using SessionSlot = AsyncGuarded<std::unique_ptr<CastSession>>;

struct AppState {
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
};

// Statistics reach the page at most this often.
inline constexpr std::chrono::milliseconds kStatsTick{1000};

// The forwarder of one session: every event to `sink` as "session-event", in order (a failed
// emit is logged and skipped), except the statistics ("stats", "tv-stats"): of each kind at most
// one per `stats_tick` goes, the latest values winning, and the ones still held go just before
// "stopped". A receiver that reports back to back thus cannot flood the window. After "stopped",
// or once the channel is closed, it takes its own session out of the slot, if it is still there,
// and stops it under the lock.
boost::asio::awaitable<void> forward_events(std::shared_ptr<SessionSlot> slot, std::uint64_t session_id,
                                            Receiver<session::SessionEvent> events,
                                            std::shared_ptr<EventSink> sink,
                                            std::chrono::milliseconds stats_tick = kStatsTick);

// Starts `forward_events` as a task on `executor`; the caller does not wait for it.
void spawn_forwarder(boost::asio::any_io_executor executor, std::shared_ptr<SessionSlot> slot,
                     std::uint64_t session_id, Receiver<session::SessionEvent> events,
                     std::shared_ptr<EventSink> sink, std::chrono::milliseconds stats_tick = kStatsTick);

// A record as a JSON tree, as the commands answer it: its keys stay in the record's order.
template <class T>
json::Value to_value(const T& record) {
  auto value = json::parse(json::to_json(record), {.keep_duplicates = true});
  return value ? std::move(*value) : json::Value();
}

}  // namespace lumora::desktop
