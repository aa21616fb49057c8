#pragma once
// The state of one running session, owned by its run task alone (no lock). Every handler of the
// session is an operation on it, run one at a time to completion, and reports only through
// `status`, `emit`, `fail` and `send`. The state is private, grouped by concern; the run task and
// the tests reach it through the seams the runtime is built from (the media and TV backends, the
// signaling messages handed to `on_message`, the commands, `outgoing`, the status and the events)
// and read it through the const views at the end. Handlers live one concern per source file:
//   runtime.cpp                 the reporting operations, the commands and the statistics tick
//   runtime_messages.cpp        `on_message`: the reaction to each signaling message
//   webrtc/webrtc_stream.cpp    the WebRTC stream
//   es/es_session.cpp           the es-stream
//   tv/tv.cpp                   the TV operations

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "es/es_session.hpp"
#include "lumora/core/channel.hpp"
#include "lumora/core/uuid.hpp"
#include "lumora/media/portal.hpp"
#include "lumora/protocol/message.hpp"
#include "lumora/session/media.hpp"
#include "lumora/session/records.hpp"
#include "lumora/session/shared_status.hpp"
#include "lumora/tv/backend.hpp"
#include "webrtc/webrtc_stream.hpp"

namespace lumora::session {

class StopSignal;

struct RestoreTokens {
  std::optional<std::string> screen;
  std::optional<std::string> window;
};

// What the settings step hands a new stream: its settings and, when the picture comes through the
// desktop portal, the portal's screen-cast session. The stream started from them owns that capture
// for as long as it runs (the PipeWire node in `config.video` is valid only while `capture` lives):
// the WebRTC stream keeps it in its `WebrtcStream`, the es-stream in its `EsSession`, so starting
// or stopping one transport never closes the other's capture. A start that fails drops it.
struct ResolvedStream {
  media::StreamConfig config;
  std::optional<media::portal::PortalCapture> capture;
};

// The in-process signaling server's answer: where the member of `room` that sent the "hello" with
// this message id connects from; nothing once it has left or sent another.
using HelloSender =
    std::function<std::optional<boost::asio::ip::address>(const std::string& room, const Uuid& hello)>;

// A control sent to the receiver, waiting for its "control-ack" until `expires`.
struct PendingControl {
  protocol::ControlPayload control;
  std::chrono::steady_clock::time_point expires;
};

// The controls sent to the receiver that wait for their "control-ack", by request id. An entry
// older than its wait is dropped at the next control or tick.
class PendingControls {
 public:
  explicit PendingControls(std::chrono::milliseconds wait) : wait_(wait) {}
  // Replaces an entry with the same request id.
  void add(protocol::ControlPayload control, std::chrono::steady_clock::time_point now);
  // The entry of `request_id`, taken out; nothing when none waits.
  std::optional<PendingControl> take(const Uuid& request_id);
  // Drops the entries that have expired by `now`.
  void expire(std::chrono::steady_clock::time_point now);

  std::size_t size() const { return entries_.size(); }
  bool contains(const Uuid& request_id) const { return entries_.contains(request_id); }
  const PendingControl* find(const Uuid& request_id) const;

 private:
  std::chrono::milliseconds wait_;
  std::unordered_map<Uuid, PendingControl> entries_;
};

// What the signaling server and the receiver have told the session so far.
struct Negotiation {
  // The server's last "ice-servers" answer.
  std::optional<protocol::IceServersPayload> ice_servers;
  // From "pair-confirm".
  std::optional<std::string> session_token;
  // From the receiver's last accepted "hello".
  std::optional<std::uint64_t> receiver_max_fps;
  // When the receiver's last honoured "idr" came.
  std::optional<std::chrono::steady_clock::time_point> last_idr;
};

// The session's TV: its manager and what a receiver launched on it connects to.
struct TvLink {
  std::unique_ptr<tv::TvBackend> backend;
  std::uint16_t signaling_port = 8443;
  bool signaling_tls = false;
};

class Runtime {
 public:
  // How long a control waits for its answer before it is forgotten.
  static constexpr std::chrono::seconds kControlAckWait{30};
  // "idr" from a receiver is honoured at most once in this interval.
  static constexpr std::chrono::milliseconds kIdrInterval{500};

  struct Init {
    SessionConfig config;
    // The signaling URL the run task connects to; the port and TLS flag a TV receiver gets come
    // from it.
    std::string url;
    std::shared_ptr<SharedStatus> status;
    SharedChannel<SessionEvent> events;
    std::shared_ptr<MediaBackend> media;
    // Null: no TV control.
    std::unique_ptr<tv::TvBackend> tv;
    // LAN mode: the session's own server, which tells whose "hello" an es-stream answers: that
    // receiver alone may have it.
    HelloSender hello_sender;
    // The portal's saved choices, handed to its next negotiation of each kind.
    RestoreTokens restore_tokens;
    // The session handle's stop, when the run task has one.
    std::shared_ptr<StopSignal> stop_signal;
    EsTransportTimings es_timings;
    std::chrono::milliseconds control_ack_wait = kControlAckWait;
  };
  explicit Runtime(Init init);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // --- reporting ---
  // One group of changes to the shared `Status` under its lock; returns what `change` returns.
  template <class F>
  decltype(auto) status(F&& change) {
    return reporting_.status->update(std::forward<F>(change));
  }
  // Hands the event to the shell; dropped when nobody listens any more.
  void emit(SessionEvent event);
  // An ERROR log line, `last_error`, then the event "error". Never ends the session.
  void fail(std::string text);
  // Queues one signaling message; it reaches the socket when the loop serves its outgoing texts.
  void send(protocol::Body body);
  // Signaling texts on their way to the socket; the loop holds the receiving end.
  const SharedChannel<std::string>& outgoing() const { return reporting_.outgoing; }
  // Once a second: expired controls dropped, whether the TV connection still stands, then the
  // WebRTC sender's statistics into `Status` and the event "stats".
  void tick();
  // Records the state of one transport's stream (nothing: it has ended) and derives
  // `Status::streaming` and `connection_state` from both, since a WebRTC stream and an es-stream
  // may run side by side: streaming while either runs; the state of a connected one, else the
  // WebRTC stream's, else the es-stream's; "closed" once neither runs.
  void stream_state(protocol::Transport transport, std::optional<std::string> state);

  // Ends the calling handler (with `operation_aborted`) once the session is stopping: its wait was
  // cancelled, or the stop came while a backend finished its operation regardless. Called after
  // each long wait whose next step would start something: a capture, a listener, a TV launch.
  boost::asio::awaitable<void> end_if_stopped() const;

  // One command of the `Session` handle; true for `Stop`, which ends the loop.
  boost::asio::awaitable<bool> on_command(Cmd command);
  // The end of the run: both streams stopped ("session-stop"), the TV disconnected.
  boost::asio::awaitable<void> shut_down();

  // --- signaling (runtime_messages.cpp) ---
  boost::asio::awaitable<void> on_message(protocol::Message message);
  // Refuses a receiver's hello: "error" {unsupported-capabilities} related to `relates_to`, then
  // `fail` with "приёмник {platform}: {reason}".
  void reject_receiver(const protocol::HelloPayload& hello, const Uuid& relates_to, std::string_view reason);

  // --- WebRTC stream (webrtc/webrtc_stream.cpp) ---
  // The stream settings for the next stream (WebRTC or es-stream): the configured ones with the
  // frame rate lowered to the receiver's `receiver_max_fps`, the ICE servers of the signaling
  // server's last answer and, where the source needs the portal, the portal's capture (the new
  // restore token kept for the session and saved for its kind). Only the portal can fail; its
  // error comes back unchanged. Touches no stream: the caller keeps the capture with its stream.
  boost::asio::awaitable<Result<ResolvedStream>> resolve_stream_config();
  // Replaces a running WebRTC stream with a new one; failures are reported through `fail`.
  boost::asio::awaitable<void> start_stream();
  void on_stream_event(media::webrtc::StreamEvent event);
  // Ends a running WebRTC stream (its bitrate controller with it) with the event "stream-stopped"
  // {reason}; without one it does nothing.
  void stop_stream(std::string_view reason);
  // The receiver's loss report; skipped when the media engine's congestion controller drives the
  // encoder.
  void adapt_bitrate(double loss_pct);

  // --- es-stream (es/es_session.cpp) ---
  // Replaces a running es-stream with a new one for the receiver whose "hello" has the id `hello`;
  // a failure is reported through `fail` and, to that receiver, as an "error" related to its hello.
  boost::asio::awaitable<void> start_es_stream(std::optional<Uuid> hello = std::nullopt);
  void on_es_event(media::EsEvent event);
  void on_es_transport_event(EsTransportEvent event);
  // A protocol message from the receiver on the es-stream's control track.
  void on_es_control(protocol::Message message);
  boost::asio::awaitable<void> stop_es_stream(std::string reason);
  // The relay to reach the receiver through: only when the server offered one and a session token
  // is held, and then when its policy demands it or the desktop has no address of its own.
  std::optional<RelayTarget> es_relay_target(bool own_address) const;
  // LAN mode: who may have the es-stream's direct listener: the receiver whose "hello" `hello`
  // started it, from the address it reaches the session's own server from (any address of this
  // machine stands for any other). Empty in server mode, where no room of our own tells.
  std::function<bool(const boost::asio::ip::address&)> es_admission(const std::optional<Uuid>& hello);

  // --- TV (tv/tv.cpp) ---
  boost::asio::awaitable<void> connect_tv(tv::TvDevice device);
  boost::asio::awaitable<void> launch_receiver();
  boost::asio::awaitable<protocol::ControlStatus> tv_control(protocol::ControlPayload payload);
  // When the TV manager found its connection ended: the TV shown disconnected, then `fail` with
  // "телевизор {host}: {reason}".
  void check_tv();

  // --- the streams' events, which the run loop serves; null while the stream is absent ---
  Receiver<media::webrtc::StreamEvent>* webrtc_events();
  Receiver<media::EsEvent>* es_events();
  Receiver<EsTransportEvent>* es_transport_events();

  // --- views of the state, for the run task and the tests ---
  const SessionConfig& config() const { return config_; }
  const WebrtcStream* webrtc() const { return webrtc_ ? &*webrtc_ : nullptr; }
  const EsSession* es() const { return es_ ? &*es_ : nullptr; }
  const Negotiation& negotiation() const { return negotiation_; }
  const PendingControls& pending_controls() const { return pending_controls_; }
  const RestoreTokens& restore_tokens() const { return restore_tokens_; }
  const TvLink& tv() const { return tv_; }

 private:
  // Whether a receiver's "idr" at `now` is honoured: one per `kIdrInterval`.
  bool take_idr(std::chrono::steady_clock::time_point now);

  friend struct MessageHandlers;

  // Where the session reports to: the shell's status and events, the signaling socket's queue,
  // and the states of both streams that `stream_state` derives the status from.
  struct Reporting {
    std::shared_ptr<SharedStatus> status;
    SharedChannel<SessionEvent> events;
    SharedChannel<std::string> outgoing;
    std::optional<std::string> webrtc_state, es_state;
  };

  SessionConfig config_;
  std::shared_ptr<MediaBackend> media_;
  Reporting reporting_;
  TvLink tv_;
  PendingControls pending_controls_;
  Negotiation negotiation_;
  RestoreTokens restore_tokens_;
  std::optional<WebrtcStream> webrtc_;
  std::optional<EsSession> es_;
  EsTransportTimings es_timings_;
  HelloSender hello_sender_;
  std::shared_ptr<StopSignal> stop_signal_;
};

}  // namespace lumora::session
