#include "runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lumora/core/log.hpp"
#include "signaling/endpoint.hpp"
#include "stop_signal.hpp"

namespace lumora::session {
namespace {
constexpr std::string_view kRuntimeTarget = "lumora_session";
}

Runtime::Runtime(Init init)
    : config(std::move(init.config)),
      media(std::move(init.media)),
      tv_manager(init.tv ? std::move(init.tv) : tv::no_tv()),
      room_addresses(std::move(init.room_addresses)),
      shared_status(std::move(init.status)),
      events(std::move(init.events)),
      outgoing(make_channel<std::string>()),
      signaling_port(session::signaling_port(init.url)),
      signaling_tls(session::signaling_tls(init.url)) {}

Runtime::~Runtime() = default;

void Runtime::emit(SessionEvent event) { events->send(std::move(event)); }

void Runtime::fail(std::string text) {
  LUMORA_ERROR(kRuntimeTarget, text);
  status([&](Status& s) { s.last_error = text; });
  emit(event::Error{std::move(text)});
}

void Runtime::send(protocol::Body body) {
  auto message = protocol::Message::create(std::move(body));
  LUMORA_DEBUG(kRuntimeTarget, "send", {"type", message.message_type()});
  outgoing->send(message.to_json());
}

void Runtime::tick() {
  expire_controls(std::chrono::steady_clock::now());
  check_tv();
  if (!streamer) return;
  media::StreamStats stats = streamer->stats();
  status([&](Status& s) { s.stream = stats; });
  emit(event::Stats{std::move(stats)});
}

void Runtime::expire_controls(std::chrono::steady_clock::time_point now) {
  std::erase_if(pending_controls, [now](const auto& entry) { return entry.second.expires <= now; });
}

bool Runtime::take_idr(std::chrono::steady_clock::time_point now) {
  if (last_idr && now - *last_idr < kIdrInterval) return false;
  last_idr = now;
  return true;
}

boost::asio::awaitable<void> Runtime::end_if_stopped() const {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none || (stop_signal && stop_signal->requested()))
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void Runtime::stream_state(protocol::Transport transport, std::optional<std::string> state) {
  (transport == protocol::Transport::webrtc ? webrtc_state : es_state) = std::move(state);
  const std::optional<std::string>* shown = &webrtc_state;
  if (!webrtc_state || (es_state && *es_state == "connected" && *webrtc_state != "connected"))
    shown = &es_state;
  status([&](Status& s) {
    s.streaming = webrtc_state || es_state;
    s.connection_state = shown->value_or("closed");
  });
}

boost::asio::awaitable<bool> Runtime::on_command(Cmd command) {
  if (std::holds_alternative<cmd::Stop>(command)) co_return true;
  if (std::holds_alternative<cmd::RequestKeyframe>(command)) {
    // An es-stream gets its key frames from the receiver's "idr" and on each new connection.
    if (streamer) streamer->request_keyframe();
  } else if (auto* c = std::get_if<cmd::Control>(&command)) {
    const auto now = std::chrono::steady_clock::now();
    expire_controls(now);
    pending_controls.insert_or_assign(c->control.request_id,
                                      PendingControl{c->control, now + kControlAckWait});
    send(std::move(c->control));
  } else if (auto* c = std::get_if<cmd::ConnectTv>(&command)) {
    co_await connect_tv(std::move(c->device));
  } else if (std::holds_alternative<cmd::DisconnectTv>(command)) {
    co_await tv_manager->disconnect();
    status([](Status& s) { s.tv = tv::TvStatus{}; });
  } else if (auto* c = std::get_if<cmd::TvControl>(&command)) {
    co_await tv_control(std::move(c->control));
  }
  co_return false;
}

}  // namespace lumora::session
