// The reaction to each message on the signaling connection. Nothing here fails the session: every
// problem ends in a log line, an "error" to the peer or `Runtime::fail`.
#include <algorithm>
#include <chrono>
#include <string>

#include "lumora/core/log.hpp"
#include "negotiation.hpp"
#include "runtime.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
namespace proto = protocol;
constexpr std::string_view kRuntimeMessagesTarget = "lumora_session";

}  // namespace

// The handlers of `Runtime::on_message`, one per message type.
struct MessageHandlers {
  // Runs again on each repeated registration: status and event are refreshed and ICE servers
  // requested anew, but pairing is requested only while no session token is held.
  static asio::awaitable<void> on_registered(Runtime& rt, proto::RegisteredPayload registered) {
    std::string peer_id = registered.peer_id.to_string();
    rt.status([&](Status& s) {
      s.signaling = "registered";
      s.room = registered.room;
      s.pair_code = registered.pair_code;
      s.peer_id = peer_id;
      // The page's links take the receiver straight into this room; a repeated registration keeps
      // the code they already carry.
      const std::string& code = registered.pair_code ? *registered.pair_code : registered.room;
      // With code 4821, a link ending in "/" then ends in "/?room=4821". The search for "?room="
      // keeps a second registration from appending another one.
      for (auto& url : s.receiver_urls)
        if (url.find("?room=") == std::string::npos) url += "?room=" + code;
    });
    // The room is copied into the event, not moved, because the pair request below still needs it.
    rt.emit(event::Registered{registered.room, registered.pair_code, std::move(peer_id)});
    // The empty payload is the request; the server's answer comes back as the same message type
    // and ends in `on_ice_servers`.
    rt.send(proto::IceServersPayload{});
    // Pairing into its own room gives the desktop the session token that the es-stream relay asks for.
    if (!rt.negotiation_.session_token)
      rt.send(proto::PairRequestPayload{.code = registered.room, .method = proto::PairMethod::manual});
    // A TV that is still connected, for example when registration repeats, gets only the receiver
    // launch instead of a new connection.
    if (rt.config_.tv) {
      if (!rt.tv_.backend->connected()) {
        co_await rt.connect_tv(*rt.config_.tv);
      } else {
        co_await rt.launch_receiver();
      }
    }
  }

  static void on_ice_servers(Runtime& rt, proto::IceServersPayload payload) {
    // Counts addresses, not servers, and only for the log: a server with a credential and two URLs
    // plus one without a credential gives 2.
    std::size_t turn = 0;
    if (payload.servers)
      for (const auto& server : *payload.servers)
        if (server.credential) turn += server.urls.size();
    LUMORA_INFO(kRuntimeMessagesTarget, "сервер прислал ICE-серверы", {"turn", turn},
                {"policy", payload.policy ? proto::debug_name(*payload.policy) : std::string_view("none")},
                {"es_relay", payload.es_relay.has_value()}, {"sfu", payload.sfu.has_value()});
    // Replaces the earlier answer as a whole, so a field missing from this one is not kept from
    // the last. It comes after the log line, which still reads the payload.
    rt.negotiation_.ice_servers = std::move(payload);
  }

  // The receiver is shown in the status and announced before its capabilities are checked, so a
  // refused one is visible to the shell too. A refusal returns before the negotiated values or a
  // running stream are touched.
  static asio::awaitable<void> on_hello(Runtime& rt, proto::HelloPayload hello, Uuid id) {
    rt.status([&](Status& s) { s.receiver = hello; });
    rt.emit(event::Hello{hello});
    const proto::Capabilities& offered = hello.capabilities;
    if (std::ranges::find(offered.codecs, proto::VideoCodec::h264) == offered.codecs.end()) {
      rt.reject_receiver(hello, id, "H.264 обязателен (NFR-070)");
      co_return;
    }
    auto transport = choose_transport(offered.transports);
    if (!transport) {
      rt.reject_receiver(hello, id, "нужен транспорт webrtc или es-stream");
      co_return;
    }
    // Must be set before a stream starts, because the stream settings take their frame rate limit
    // from it. A hello without a limit clears the previous receiver's.
    rt.negotiation_.receiver_max_fps = offered.max_fps;

    const media::StreamConfig& stream = rt.config_.stream;
    // The reply names the single transport and codec chosen, not all that the desktop could do.
    // When `lowered_fps` gives nothing, the configured frame rate stands.
    proto::Capabilities reply{
        .transports = {*transport},
        .codecs = {proto::VideoCodec::h264},
        .control = offered.control,
        .max_width = stream.width,
        .max_height = stream.height,
        .max_fps = lowered_fps(stream.fps, offered.max_fps).value_or(stream.fps),
    };
    // Without an audio source the audio codec list stays unset.
    if (!std::holds_alternative<media::AudioSource::None>(stream.audio.value)) {
      reply.audio_codecs = std::vector{proto::AudioCodec::opus};
    }
    // Queued before the stream starts, so the receiver gets the capabilities ahead of any message
    // that the start queues.
    rt.send(proto::CapabilitiesPayload{std::move(reply)});

    if (*transport == proto::Transport::webrtc) {
      co_await rt.start_stream();
    } else {
      // The hello's id goes along so that a failure can be related to it and, in LAN mode, the
      // listener can be limited to its sender.
      co_await rt.start_es_stream(id);
    }
  }

  static asio::awaitable<void> on_answer(Runtime& rt, proto::AnswerPayload answer) {
    // An answer can arrive after its stream has ended; it is logged and dropped.
    if (!rt.webrtc_) {
      LUMORA_WARN(kRuntimeMessagesTarget, "answer без активного стрима");
      co_return;
    }
    auto applied = co_await rt.webrtc_->sender->set_remote_answer(std::move(answer.sdp));
    // A rejected answer is reported, but the stream is not stopped here.
    if (!applied) {
      rt.fail(fmt::format("answer: {}", applied.error().outermost()));
    }
  }

  static void on_ice_candidate(Runtime& rt, const proto::IceCandidatePayload& candidate) {
    if (!rt.webrtc_) return;
    // A candidate without a line index is taken for index 0, the first media section of the SDP.
    rt.webrtc_->sender->add_ice_candidate(saturate_u32(candidate.sdp_m_line_index.value_or(0)),
                                          candidate.candidate);
  }

  static void on_stats(Runtime& rt, proto::StatsPayload stats) {
    // The loss figure is used first, since the payload is moved into the event at the end.
    rt.adapt_bitrate(stats.loss_pct);
    rt.status([&](Status& s) { s.tv_stats = stats; });
    rt.emit(event::TvStats{std::move(stats)});
  }

  // Every control is answered with one ack. Only "idr" can succeed here: it gets "error" without a
  // WebRTC stream, and any other command gets "unsupported". Two "idr" 100 ms apart cause one key
  // frame request but two "ok" acks.
  static void on_control(Runtime& rt, const proto::ControlPayload& control) {
    proto::ControlStatus status = proto::ControlStatus::unsupported;
    if (control.cmd == proto::ControlCmd::idr) {
      status = proto::ControlStatus::error;
      if (rt.webrtc_) {
        // A key frame asked for within the interval is already on its way: it answers this one too.
        if (rt.take_idr(std::chrono::steady_clock::now())) rt.webrtc_->sender->request_keyframe();
        status = proto::ControlStatus::ok;
      }
    }
    rt.send(proto::ControlAckPayload{.request_id = control.request_id, .status = status});
  }

  static asio::awaitable<void> on_control_ack(Runtime& rt, proto::ControlAckPayload ack) {
    LUMORA_DEBUG(kRuntimeMessagesTarget, "control-ack", {"request", ack.request_id.to_string()},
                 {"status", proto::to_string(ack.status)});
    // Expiring first means that an ack arriving after the wait, say at 31 s of 30, finds no entry
    // and triggers no retry on the TV.
    rt.pending_controls_.expire(std::chrono::steady_clock::now());
    // The entry is taken out whatever the status says, so a repeated ack for the same request
    // cannot start a second retry.
    auto pending = rt.pending_controls_.take(ack.request_id);
    if (ack.status != proto::ControlStatus::unsupported || !pending) co_return;
    // What the receiver cannot do, the TV itself may: the retry reports through its own
    // "tv-control-ack".
    if (!rt.tv_.backend->connected()) co_return;
    LUMORA_INFO(kRuntimeMessagesTarget, "приёмник не поддержал команду, повтор через SSAP",
                {"cmd", proto::debug_name(pending->control.cmd)});
    co_await rt.tv_control(std::move(pending->control));
  }

  static void on_error(Runtime& rt, const proto::ErrorPayload& error) {
    // The in-process server hands out no STUN/TURN: direct connections only, which is no failure.
    if (error.code == "no-ice-servers") {
      LUMORA_INFO(kRuntimeMessagesTarget, "сервер не раздаёт STUN/TURN: только прямое соединение");
      return;
    }
    rt.fail(fmt::format("signaling error {}: {}", error.code, error.message));
  }

  static void on_session_stop(Runtime& rt, const proto::SessionStopPayload& stop) {
    // An es-stream carries its own stop on its control track; this one ends the WebRTC stream only.
    std::string reason = stop.reason.value_or("remote");
    rt.stop_stream(reason);
    // Only a lost peer is removed from the status; after any other reason the receiver remains
    // listed.
    if (reason == "peer-disconnected") rt.status([](Status& s) { s.receiver.reset(); });
  }
};

// The message is taken by value so that each branch can move its payload out of `body`. The
// branches are exclusive, as the body holds one type at a time, and an awaited handler finishes
// before this returns.
asio::awaitable<void> Runtime::on_message(proto::Message message) {
  LUMORA_DEBUG(kRuntimeMessagesTarget, "recv", {"type", message.message_type()});
  auto& body = message.body;
  if (auto* registered = std::get_if<proto::RegisteredPayload>(&body)) {
    co_await MessageHandlers::on_registered(*this, std::move(*registered));
  } else if (auto* confirm = std::get_if<proto::PairConfirmPayload>(&body)) {
    // A confirmation without a token leaves an earlier token in place.
    if (confirm->session_token) {
      LUMORA_DEBUG(kRuntimeMessagesTarget, "получен сессионный токен");
      negotiation_.session_token = std::move(confirm->session_token);
    }
  } else if (auto* ice = std::get_if<proto::IceServersPayload>(&body)) {
    MessageHandlers::on_ice_servers(*this, std::move(*ice));
  } else if (auto* discover = std::get_if<proto::DiscoverPayload>(&body)) {
    if (discover->peers) {
      // The status gets a copy because the list is moved into the event next.
      status([&](Status& s) { s.peers = *discover->peers; });
      emit(event::Peers{std::move(*discover->peers)});
    }
  } else if (auto* hello = std::get_if<proto::HelloPayload>(&body)) {
    // Only the body is moved from, so `message.id` is still intact here.
    co_await MessageHandlers::on_hello(*this, std::move(*hello), message.id);
  } else if (auto* answer = std::get_if<proto::AnswerPayload>(&body)) {
    co_await MessageHandlers::on_answer(*this, std::move(*answer));
  } else if (auto* candidate = std::get_if<proto::IceCandidatePayload>(&body)) {
    MessageHandlers::on_ice_candidate(*this, *candidate);
  } else if (auto* stats = std::get_if<proto::StatsPayload>(&body)) {
    MessageHandlers::on_stats(*this, std::move(*stats));
  } else if (auto* control = std::get_if<proto::ControlPayload>(&body)) {
    MessageHandlers::on_control(*this, *control);
  } else if (auto* ack = std::get_if<proto::ControlAckPayload>(&body)) {
    co_await MessageHandlers::on_control_ack(*this, std::move(*ack));
  } else if (auto* error = std::get_if<proto::ErrorPayload>(&body)) {
    MessageHandlers::on_error(*this, *error);
  } else if (auto* stop = std::get_if<proto::SessionStopPayload>(&body)) {
    MessageHandlers::on_session_stop(*this, *stop);
  } else if (std::holds_alternative<proto::PausePayload>(body) ||
             std::holds_alternative<proto::ResumePayload>(body)) {
    LUMORA_INFO(kRuntimeMessagesTarget, "pause/resume пока не реализованы (фаза 1)");
  } else {
    // What only the desktop sends, or the server consumes: capabilities, es-stream-open, offer,
    // pair-request, register, session-start.
    LUMORA_DEBUG(kRuntimeMessagesTarget, "ignored", {"type", message.message_type()});
  }
}

void Runtime::reject_receiver(const proto::HelloPayload& hello, const Uuid& relates_to,
                              std::string_view reason) {
  // The reason is copied into the message, and the same view is used again for the shell's error
  // below.
  send(proto::ErrorPayload{
      .code = "unsupported-capabilities", .message = std::string(reason), .relates_to = relates_to});
  fail(fmt::format("приёмник {}: {}", hello.platform, reason));
}

}  // namespace lumora::session
