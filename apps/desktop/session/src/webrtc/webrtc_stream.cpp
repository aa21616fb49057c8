/*
 * Runs the session's WebRTC stream from start to stop, with `webrtc_` holding the running one. A
 * start ends the previous stream, settles the configuration with the receiver's limits and the
 * capture portal, then builds and starts the sender; `webrtc_` is filled only after that. The
 * sender's events become signaling messages, state changes and session events, and a pipeline
 * error or an end of stream stops the stream.
 */
#include <utility>

#include "lumora/core/log.hpp"
#include "lumora/session/portal_token.hpp"
#include "negotiation.hpp"
#include "runtime.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kWebrtcStreamTarget = "lumora_session";

}  // namespace

asio::awaitable<Result<ResolvedStream>> Runtime::resolve_stream_config() {
  // A copy: the lowered rate, the ICE servers and the portal source hold for this stream only, and
  // `config_.stream` keeps what was configured.
  ResolvedStream resolved{.config = config_.stream, .capture = std::nullopt};
  media::StreamConfig& stream = resolved.config;

  // The rule of the "capabilities" reply, so that the receiver gets the rate it was told.
  if (auto lowered = lowered_fps(stream.fps, negotiation_.receiver_max_fps)) {
    LUMORA_INFO(kWebrtcStreamTarget, "частота кадров снижена до частоты экрана приёмника",
                {"configured", stream.fps}, {"receiver", *lowered});
    stream.fps = *lowered;
  }

  const auto& ice = negotiation_.ice_servers;
  // The configured servers stay unless the negotiation brought a list of its own.
  if (ice && ice->servers) stream.ice_servers = *ice->servers;

  if (media_->needs_portal(stream.video)) {
    const bool window = std::holds_alternative<media::CaptureSource::Window>(stream.video.value);
    // Windows and screens keep separate tokens. The reference picks one, which is passed to the
    // dialog and then replaced by its result.
    std::optional<std::string>& token = window ? restore_tokens_.window : restore_tokens_.screen;
    auto capture = co_await media_->negotiate_portal(window, stream.show_cursor, token);
    // A dialog answered after the stop starts no capture.
    co_await end_if_stopped();
    if (!capture) co_return unexpected(std::move(capture.error()));
    LUMORA_INFO(kWebrtcStreamTarget, "wayland portal stream", {"portal", capture->debug()});
    stream.video = capture->source;
    // Overwritten even when the portal gave no token, so the one just used is not offered again
    // from memory; the saved copy is written only when there is a new one.
    token = capture->restore_token;
    if (token) portal_token::save(window, *token);
    resolved.capture = std::move(*capture);
  }
  co_return resolved;
}

asio::awaitable<void> Runtime::start_stream() {
  // Done before the first wait, so the old sender and capture are released before a portal is
  // asked for another. Without a running stream it does nothing.
  stop_stream("restart");

  auto resolved = co_await resolve_stream_config();
  if (!resolved) {
    fail(fmt::format("capture source: {}", resolved.error().to_string()));
    co_return;
  }
  media::StreamConfig& stream = resolved->config;

  auto created = media_->create_webrtc(stream);
  // Only the sound of a single application has a fallback: one more attempt with the system sound,
  // reported as a notice and not through `fail`. Any other failure goes on to the check below.
  if (!created && std::holds_alternative<media::AudioSource::Process>(stream.audio.value)) {
    std::string notice =
        fmt::format("звук приложения недоступен ({}); включён системный звук", created.error().to_string());
    LUMORA_WARN(kWebrtcStreamTarget, notice);
    status([&](Status& s) { s.last_error = notice; });
    emit(event::Error{std::move(notice)});
    stream.audio = media::AudioSource::System{};
    created = media_->create_webrtc(stream);
  }
  if (!created) {
    fail(fmt::format("streamer build: {}", created.error().to_string()));
    co_return;
  }

  // `webrtc_` is still empty here, so a failed start leaves nothing for `stop_stream`. On return
  // `created` is destroyed before `resolved`, hence the sender before its capture.
  if (auto started = created->object->start(); !started) {
    fail(fmt::format("streamer start: {}", started.error().outermost()));
    co_return;
  }

  // Read before `created->object` is moved into `webrtc_`, which leaves it null.
  const media::EncoderInfo& encoder = created->object->encoder();
  LUMORA_INFO(kWebrtcStreamTarget, "stream started", {"encoder", encoder.name},
              {"hardware", encoder.hardware}, {"pipeline", created->object->description()});
  stream_state(protocol::Transport::webrtc, "new");
  emit(event::StreamStarted{.encoder = encoder.name, .hardware = encoder.hardware});
  webrtc_.emplace(WebrtcStream{.sender = std::move(created->object),
                               .events = std::move(created->events),
                               .capture = std::move(resolved->capture),
                               .bitrate = std::nullopt});
}

void Runtime::on_stream_event(media::webrtc::StreamEvent event) {
  using media::webrtc::StreamEvent;
  if (auto* offer = std::get_if<StreamEvent::Offer>(&event.value)) {
    send(protocol::OfferPayload{.sdp = std::move(offer->sdp)});
  } else if (auto* candidate = std::get_if<StreamEvent::IceCandidate>(&event.value)) {
    send(protocol::IceCandidatePayload{.candidate = std::move(candidate->candidate),
                                       .sdp_m_line_index = candidate->mline});
  } else if (auto* state = std::get_if<StreamEvent::ConnectionState>(&event.value)) {
    // The state is still needed by the comparison and the event below, so it is moved only at the
    // end.
    stream_state(protocol::Transport::webrtc, state->state);
    // Each time, also after the same stream reconnects.
    if (state->state == "connected") {
      send(protocol::SessionStartPayload{.transport = protocol::Transport::webrtc});
    }
    emit(event::ConnectionState{std::move(state->state)});
  } else if (auto* error = std::get_if<StreamEvent::Error>(&event.value)) {
    fail(fmt::format("pipeline: {}", error->text));
    stop_stream("pipeline-error");
    send(protocol::SessionStopPayload{.reason = "pipeline-error"});
  } else if (std::holds_alternative<StreamEvent::Eos>(event.value)) {
    stop_stream("eos");
  }
}

void Runtime::adapt_bitrate(double loss_pct) {
  if (!webrtc_ || webrtc_->sender->uses_gcc()) return;
  // From the configured rate, not the encoder's present one: each stream starts afresh.
  auto& bitrate = webrtc_->bitrate;
  // Created once per stream; later reports continue from the rate this controller has reached.
  if (!bitrate) bitrate.emplace(config_.stream.bitrate_kbps);
  auto kbps = bitrate->on_loss(loss_pct);
  // No value means that this report leaves the rate as it is.
  if (!kbps) return;
  LUMORA_INFO(kWebrtcStreamTarget, "битрейт видео подстроен под канал", {"kbps", *kbps},
              {"loss_pct", loss_pct});
  webrtc_->sender->set_bitrate_kbps(*kbps);
}

void Runtime::stop_stream(std::string_view reason) {
  // Emptying `webrtc_` first makes a repeated stop harmless: after a "pipeline-error" stop, the
  // "restart" of the next start finds nothing and emits no second `StreamStopped`.
  auto running = std::exchange(webrtc_, std::nullopt);
  if (!running) return;
  running->bitrate.reset();
  // The sender stops while its event channel and capture still exist; the capture goes last
  // because the pipeline is fed from it.
  running->sender->stop();
  running->events.reset();
  running->capture.reset();
  stream_state(protocol::Transport::webrtc, std::nullopt);
  emit(event::StreamStopped{std::string(reason)});
}

}  // namespace lumora::session
