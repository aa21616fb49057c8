/*
 * Keeps the session's bookkeeping: it applies the shell's commands, publishes status and events,
 * and refreshes both on a tick. Handlers change the shared status first and then emit the matching
 * event, while signaling messages go into a queue that the run loop empties into the socket.
 * Controls sent to the receiver are also remembered here until they are acknowledged or expire.
 * The stream states reported by the WebRTC and es-stream code are merged into the one state that
 * the shell sees.
 */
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

// The id is copied first because the control that holds it is moved into the entry by the same
// call. A control added at second 10 with a wait of 30 s expires at second 40.
void PendingControls::add(protocol::ControlPayload control, std::chrono::steady_clock::time_point now) {
  const Uuid id = control.request_id;
  entries_.insert_or_assign(id, PendingControl{std::move(control), now + wait_});
}

// Expiry is not checked here, so a caller that must not get a stale entry calls `expire` first, as
// the "control-ack" handler does.
std::optional<PendingControl> PendingControls::take(const Uuid& request_id) {
  auto entry = entries_.extract(request_id);
  if (entry.empty()) return std::nullopt;
  return std::move(entry.mapped());
}

void PendingControls::expire(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
}

// The pointer is valid only until the entry is taken, replaced or expired.
const PendingControl* PendingControls::find(const Uuid& request_id) const {
  auto it = entries_.find(request_id);
  return it == entries_.end() ? nullptr : &it->second;
}

// A null `init.tv` becomes the `no_tv` backend, which lets the other methods use `tv_.backend`
// without a null check.
Runtime::Runtime(Init init)
    : config_(std::move(init.config)),
      media_(std::move(init.media)),
      reporting_{.status = std::move(init.status),
                 .events = std::move(init.events),
                 .outgoing = make_channel<std::string>(),
                 .webrtc_state = std::nullopt,
                 .es_state = std::nullopt},
      tv_{.backend = init.tv ? std::move(init.tv) : tv::no_tv(),
          .signaling_port = session::signaling_port(init.url),
          .signaling_tls = session::signaling_tls(init.url)},
      pending_controls_(init.control_ack_wait),
      restore_tokens_(std::move(init.restore_tokens)),
      es_timings_(init.es_timings),
      hello_sender_(std::move(init.hello_sender)),
      stop_signal_(std::move(init.stop_signal)) {}

Runtime::~Runtime() = default;

void Runtime::emit(SessionEvent event) { reporting_.events->send(std::move(event)); }

// The text is moved only in the last step, after the log and the status have used it. A listener
// that reads the status on the event finds `last_error` already set.
void Runtime::fail(std::string text) {
  LUMORA_ERROR(kRuntimeTarget, text);
  status([&](Status& s) { s.last_error = text; });
  emit(event::Error{std::move(text)});
}

void Runtime::send(protocol::Body body) {
  auto message = protocol::Message::create(std::move(body));
  LUMORA_DEBUG(kRuntimeTarget, "send", {"type", message.message_type()});
  reporting_.outgoing->send(message.to_json());
}

void Runtime::tick() {
  pending_controls_.expire(std::chrono::steady_clock::now());
  check_tv();
  // An es-stream alone yields no statistics here, but the expiry and the TV check above have run
  // by then.
  if (!webrtc_) return;
  media::StreamStats stats = webrtc_->sender->stats();
  status([&](Status& s) { s.stream = stats; });
  emit(event::Stats{std::move(stats)});
}

// A refused request leaves `last` alone, so frequent requests cannot postpone the next key frame:
// of requests at 0, 200, 400 and 500 ms, the first and the last are honoured.
bool Runtime::take_idr(std::chrono::steady_clock::time_point now) {
  auto& last = negotiation_.last_idr;
  if (last && now - *last < kIdrInterval) return false;
  last = now;
  return true;
}

boost::asio::awaitable<void> Runtime::end_if_stopped() const {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none ||
      (stop_signal_ && stop_signal_->requested()))
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void Runtime::stream_state(protocol::Transport transport, std::optional<std::string> state) {
  auto& webrtc_state = reporting_.webrtc_state;
  auto& es_state = reporting_.es_state;
  (transport == protocol::Transport::webrtc ? webrtc_state : es_state) = std::move(state);
  const std::optional<std::string>* shown = &webrtc_state;
  // With WebRTC "connecting" and the es-stream "connected", the es-stream's state is shown; with
  // neither connected, WebRTC's wins. When both are absent, `shown` points to an empty state and
  // the status reads "closed".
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
    if (webrtc_) webrtc_->sender->request_keyframe();
  } else if (auto* c = std::get_if<cmd::Control>(&command)) {
    const auto now = std::chrono::steady_clock::now();
    pending_controls_.expire(now);
    // `add` gets a copy, since `send` moves the control away afterwards. The entry exists before
    // the message is queued.
    pending_controls_.add(c->control, now);
    send(std::move(c->control));
  } else if (auto* c = std::get_if<cmd::ConnectTv>(&command)) {
    co_await connect_tv(std::move(c->device));
  } else if (std::holds_alternative<cmd::DisconnectTv>(command)) {
    co_await tv_.backend->disconnect();
    status([](Status& s) { s.tv = tv::TvStatus{}; });
  } else if (auto* c = std::get_if<cmd::TvControl>(&command)) {
    co_await tv_control(std::move(c->control));
  }
  co_return false;
}

boost::asio::awaitable<void> Runtime::shut_down() {
  stop_stream("session-stop");
  co_await stop_es_stream("session-stop");
  co_await tv_.backend->disconnect();
}

// Null also when the stream runs without an event receiver. The pointer leads into the stream's
// own state, so ask again after any handler that may end or replace the stream.
Receiver<media::webrtc::StreamEvent>* Runtime::webrtc_events() {
  return webrtc_ && webrtc_->events ? &*webrtc_->events : nullptr;
}

Receiver<media::EsEvent>* Runtime::es_events() { return es_ && es_->events ? &*es_->events : nullptr; }

Receiver<EsTransportEvent>* Runtime::es_transport_events() {
  return es_ && es_->transport_events ? &*es_->transport_events : nullptr;
}

}  // namespace lumora::session
