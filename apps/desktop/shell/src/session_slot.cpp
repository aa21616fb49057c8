#include "lumora/desktop/session_slot.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "lumora/core/async_channel.hpp"
#include "lumora/core/log.hpp"

namespace lumora::desktop {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "lumora_desktop_lib";
}

asio::awaitable<void> forward_events(std::shared_ptr<SessionSlot> slot, std::uint64_t session_id,
                                     lumora::Receiver<session::SessionEvent> events,
                                     std::shared_ptr<EventSink> sink) {
  for (;;) {
    auto event = co_await recv_async(events.channel());
    if (!event) break;  // the run task ended without "stopped"
    const bool stopped = std::holds_alternative<session::event::Stopped>(*event);
    // Each event names its session, so the page can tell a late one of an ended session.
    json::Value value = to_value(*event);
    if (auto* fields = value.as_object()) fields->set("session_id", session_id);
    Result<> emitted =
        sink ? sink->emit("session-event", std::move(value)) : Result<>(fail("no window to emit to"));
    if (!emitted) LUMORA_WARN(kTarget, "emit", {"error", emitted.error().to_string()});
    if (stopped) break;
  }
  events.close();

  auto held = co_await slot->lock();
  if (*held && (*held)->id() == session_id) {
    std::unique_ptr<CastSession> ended = std::move(*held);
    co_await ended->stop();
  }
}

void spawn_forwarder(asio::any_io_executor executor, std::shared_ptr<SessionSlot> slot,
                     std::uint64_t session_id, lumora::Receiver<session::SessionEvent> events,
                     std::shared_ptr<EventSink> sink) {
  asio::co_spawn(std::move(executor),
                 forward_events(std::move(slot), session_id, std::move(events), std::move(sink)),
                 [session_id](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     LUMORA_ERROR(kTarget, "forwarder failed", {"session", session_id}, {"error", e.what()});
                   } catch (...) {
                     LUMORA_ERROR(kTarget, "forwarder failed", {"session", session_id});
                   }
                 });
}

}  // namespace lumora::desktop
