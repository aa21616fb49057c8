#pragma once
// The state of one running session, owned by its run task alone (no lock). Every handler of the
// session is an operation on it, run one at a time to completion, and reports only through
// `status`, `emit`, `fail` and `send`. Handlers live one concern per source file:
//   runtime.cpp           the reporting operations and the statistics tick
//   runtime_messages.cpp  `on_message`: the reaction to each signaling message
//   webrtc_stream.cpp     the WebRTC stream
//   es_session.cpp        the es-stream
//   tv.cpp                the TV operations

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
#include "lumora/media/encoder.hpp"
#include "lumora/media/portal.hpp"
#include "lumora/protocol/message.hpp"
#include "lumora/session/media.hpp"
#include "lumora/session/records.hpp"
#include "lumora/session/shared_status.hpp"
#include "lumora/tv/backend.hpp"

namespace lumora::session {

class StopSignal;

struct RestoreTokens {
  std::optional<std::string> screen;
  std::optional<std::string> window;
};

// What the settings step hands a new stream: its settings and, when the picture comes through the
// desktop portal, the portal's screen-cast session. The stream started from them owns that capture
// for as long as it runs (the PipeWire node in `config.video` is valid only while `capture` lives):
// the WebRTC stream keeps it in `Runtime::portal_capture`, the es-stream in its `EsSession`, so
// starting or stopping one transport never closes the other's capture. A start that fails drops
// it.
struct ResolvedStream {
  media::StreamConfig config;
  std::optional<media::portal::PortalCapture> capture;
};

// The in-process signaling server's answer: the addresses the members of `room` other than `self`
// connect from.
using RoomAddresses =
    std::function<std::vector<boost::asio::ip::address>(const std::string& room, const Uuid& self)>;

// A control sent to the receiver, waiting for its "control-ack" until `expires`.
struct PendingControl {
  protocol::ControlPayload control;
  std::chrono::steady_clock::time_point expires;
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
    std::unique_ptr<tv::TvBackend> tv;
    // LAN mode: the session's own server, whose room members alone may have the es-stream.
    RoomAddresses room_addresses;
  };
  explicit Runtime(Init init);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // --- reporting ---
  // One group of changes to the shared `Status` under its lock; returns what `change` returns.
  template <class F>
  decltype(auto) status(F&& change) {
    return shared_status->update(std::forward<F>(change));
  }
  // Hands the event to the shell; dropped when nobody listens any more.
  void emit(SessionEvent event);
  // An ERROR log line, `last_error`, then the event "error". Never ends the session.
  void fail(std::string text);
  // Queues one signaling message; it reaches the socket when the loop serves its outgoing texts.
  void send(protocol::Body body);
  // Once a second: whether the TV connection still stands, then the WebRTC sender's statistics
  // into `Status` and the event "stats".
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

  // --- signaling (runtime_messages.cpp) ---
  boost::asio::awaitable<void> on_message(protocol::Message message);
  // Refuses a receiver's hello: "error" {unsupported-capabilities} related to `relates_to`, then
  // `fail` with "приёмник {platform}: {reason}".
  void reject_receiver(const protocol::HelloPayload& hello, const Uuid& relates_to, std::string_view reason);

  // --- WebRTC stream (webrtc_stream.cpp) ---
  // The stream settings for the next stream (WebRTC or es-stream): the configured ones with the
  // frame rate lowered to the receiver's `receiver_max_fps`, the ICE servers of the signaling
  // server's last answer and, where the source needs the portal, the portal's capture (the new
  // restore token kept in `restore_tokens` and saved for its kind). Only the portal can fail; its
  // error comes back unchanged. Touches no stream: the caller keeps the capture with its stream.
  boost::asio::awaitable<Result<ResolvedStream>> resolve_stream_config();
  // Replaces a running WebRTC stream with a new one; failures are reported through `fail`.
  boost::asio::awaitable<void> start_stream();
  void on_stream_event(media::webrtc::StreamEvent event);
  // Ends a running WebRTC stream with the event "stream-stopped" {reason}; without one it only
  // drops the bitrate controller.
  void stop_stream(std::string_view reason);
  // The receiver's loss report; skipped when the media engine's congestion controller drives the
  // encoder.
  void adapt_bitrate(double loss_pct);

  // --- es-stream (es_session.cpp) ---
  // Replaces a running es-stream with a new one; failures are reported through `fail`.
  boost::asio::awaitable<void> start_es_stream();
  void on_es_event(media::EsEvent event);
  void on_es_transport_event(EsTransportEvent event);
  // A protocol message from the receiver on the es-stream's control track.
  void on_es_control(protocol::Message message);
  boost::asio::awaitable<void> stop_es_stream(std::string reason);
  // The relay to reach the receiver through: only when the server offered one and a session token
  // is held, and then when its policy demands it or the desktop has no address of its own.
  std::optional<RelayTarget> es_relay_target(bool own_address) const;
  // LAN mode: who may have the es-stream's direct listener, the members of the session's room on
  // its own server (the desktop itself aside). Empty in server mode.
  std::function<bool(const boost::asio::ip::address&)> room_admission();

  // --- TV (tv.cpp) ---
  boost::asio::awaitable<void> connect_tv(tv::TvDevice device);
  boost::asio::awaitable<void> launch_receiver();
  boost::asio::awaitable<protocol::ControlStatus> tv_control(protocol::ControlPayload payload);
  // When the TV manager found its connection ended: the TV shown disconnected, then `fail` with
  // "телевизор {host}: {reason}".
  void check_tv();

  // --- state ---
  SessionConfig config;
  std::shared_ptr<MediaBackend> media;
  std::unique_ptr<tv::TvBackend> tv_manager;
  // Controls sent to the receiver that wait for their "control-ack", by request id; an entry
  // older than `kControlAckWait` is dropped at the next control or tick.
  std::unordered_map<Uuid, PendingControl> pending_controls;
  // Drops the entries of `pending_controls` that have expired by `now`.
  void expire_controls(std::chrono::steady_clock::time_point now);
  // Whether a receiver's "idr" at `now` is honoured: one per `kIdrInterval`.
  bool take_idr(std::chrono::steady_clock::time_point now);
  std::optional<std::chrono::steady_clock::time_point> last_idr;
  RoomAddresses room_addresses;
  std::optional<EsSession> es_session;
  std::optional<Receiver<media::EsEvent>> es_events;
  std::optional<Receiver<EsTransportEvent>> es_transport_events;
  EsTransportTimings es_timings;
  // The server's last "ice-servers" answer.
  std::optional<protocol::IceServersPayload> ice_servers_payload;
  // From "pair-confirm".
  std::optional<std::string> session_token;
  std::shared_ptr<SharedStatus> shared_status;
  SharedChannel<SessionEvent> events;
  std::unique_ptr<WebrtcSender> streamer;
  std::optional<Receiver<media::webrtc::StreamEvent>> stream_events;
  // Signaling texts on their way to the socket; the loop holds the receiving end.
  SharedChannel<std::string> outgoing;
  // Keeps the screen-cast portal session of the running WebRTC stream alive.
  std::optional<media::portal::PortalCapture> portal_capture;
  RestoreTokens restore_tokens;
  std::optional<std::uint64_t> receiver_max_fps;
  std::optional<media::BitrateController> bitrate_controller;
  // The session handle's stop, when the run task has one.
  std::shared_ptr<StopSignal> stop_signal;
  // The states that `stream_state` derives the status from.
  std::optional<std::string> webrtc_state, es_state;
  // What a receiver launched on a TV connects to.
  std::uint16_t signaling_port = 8443;
  bool signaling_tls = false;
};

}  // namespace lumora::session
