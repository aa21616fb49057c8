// The WebRTC sender: pipeline "lumora", webrtcbin's handlers, the bus thread.

#define GST_USE_UNSTABLE_API
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "lumora/core/log.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/element.hpp"
#include "lumora/media/encode.hpp"
#include "lumora/media/ice.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/playout.hpp"
#include "lumora/media/webrtc.hpp"

namespace lumora::media::webrtc {
namespace {

constexpr const char* kStreamerTarget = "lumora_media_core::webrtc";
// Also bounds how long stop() waits for an idle bus thread, which checks the stop flag once per
// poll.
constexpr GstClockTime kBusPoll = 100 * GST_MSECOND;
constexpr std::uint32_t kKeyframeSeconds = 10;

using SharedPtr = std::shared_ptr<Streamer::Shared>;
using SessionDescriptionPtr = Owned<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

void send(const SharedPtr& shared, StreamEvent event) { shared->events->send(std::move(event)); }

// webrtcbin's handlers each hold their own reference to the shared state, released with the
// handler.
gpointer hold(const SharedPtr& shared) { return new SharedPtr(shared); }
// The result refers to the handler's own copy, so it is valid only while the handler is connected;
// code that outlives the call has to copy the pointer, as on_negotiation_needed does.
const SharedPtr& held(gpointer data) { return *static_cast<SharedPtr*>(data); }

// Messages may come without a source object; those get an empty path.
std::string object_path(GstObject* object) {
  return object ? take_string(gst_object_get_path_string(object)) : std::string();
}

// Callers deal with a replied promise before coming here, so the default branch is left with
// unexpected states, given as a number.
std::string promise_result_name(GstPromiseResult result) {
  switch (result) {
    case GST_PROMISE_RESULT_INTERRUPTED:
      return "Interrupted";
    case GST_PROMISE_RESULT_EXPIRED:
      return "Expired";
    default:
      return fmt::format("Other({})", static_cast<int>(result));
  }
}

// ---- Negotiation ---------------------------------------------------------------------------

}  // namespace

// Prepares an SDP for the log by replacing the value of each ICE password line, so "a=ice-pwd:abc"
// becomes "a=ice-pwd:***". Other lines are copied unchanged, and the text sent to the peer does
// not pass through here.
std::string redact_sdp(std::string_view sdp) {
  constexpr std::string_view kPassword = "a=ice-pwd:";
  std::string out;
  out.reserve(sdp.size());
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    // The end lies past the line break so that it is copied along; a last line without a break
    // runs to the end of the text.
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    const std::string_view line = sdp.substr(pos, end - pos);
    if (line.starts_with(kPassword)) {
      out += kPassword;
      out += "***";
      const auto eol = line.find_first_of("\r\n");
      if (eol != std::string_view::npos) out += line.substr(eol);
    } else {
      out += line;
    }
    pos = end;
  }
  return out;
}

namespace {

// Travels with the create-offer promise and is freed with it. Its references keep webrtcbin and
// the shared state alive until the reply has been handled.
struct OfferState {
  ElementRef webrtc;
  SharedPtr shared;
};

// Second half of the negotiation begun in on_negotiation_needed. The promise has already left its
// pending state when this is called, so the wait only fetches the result. Each failure becomes an
// ErrorEvent, because there is no caller left to return an error to.
void on_offer_created(GstPromise* promise, gpointer data) {
  const auto* state = static_cast<OfferState*>(data);
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    send(state->shared, {ErrorEvent{"create-offer: " + promise_result_name(result)}});
    return;
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) {
    send(state->shared, {ErrorEvent{"create-offer: пустой ответ"}});
    return;
  }
  const GValue* value = gst_structure_get_value(reply, "offer");
  if (!value || !G_VALUE_HOLDS(value, GST_TYPE_WEBRTC_SESSION_DESCRIPTION)) {
    const std::string reason = value ? fmt::format("field \"offer\" has type {}", G_VALUE_TYPE_NAME(value))
                                     : std::string("no field \"offer\"");
    send(state->shared, {ErrorEvent{"create-offer: нет offer в ответе: " + reason}});
    return;
  }
  // Borrowed from the promise's reply, so it must not be freed here.
  auto* offer = static_cast<GstWebRTCSessionDescription*>(g_value_get_boxed(value));
  // The local description goes to webrtcbin before the offer goes to the application, because an
  // answer can only be applied to an offer already set locally. The null means no reply is wanted.
  g_signal_emit_by_name(state->webrtc.get(), "set-local-description", offer, nullptr);
  std::string sdp = take_string(gst_sdp_message_as_text(offer->sdp));
  LUMORA_DEBUG(kStreamerTarget, "local offer", {"sdp", redact_sdp(sdp)});
  LUMORA_DEBUG(kStreamerTarget, "offer ready", {"len", sdp.size()});
  send(state->shared, {OfferEvent{std::move(sdp)}});
}

void on_negotiation_needed(GstElement* webrtc, gpointer data) {
  LUMORA_DEBUG(kStreamerTarget, "on-negotiation-needed");
  // The promise takes over this state and destroys it when it is itself freed, whether the offer
  // succeeded or not.
  auto* state = new OfferState{ElementRef::share(webrtc), held(data)};
  PromisePtr promise(gst_promise_new_with_change_func(on_offer_created, state, destroy<OfferState>));
  // The local handle drops its reference on return; webrtcbin holds its own while it works on the
  // offer.
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise.get());
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  send(held(data), {IceCandidateEvent{mline, candidate ? candidate : ""}});
}

// Publishes the state in two ways: stored for stats() and sent as an event. It is stored first, so
// whoever reacts to the event by asking for statistics sees this state or a newer one.
void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState value{};
  g_object_get(webrtc, "connection-state", &value, nullptr);
  // The enum's nick gives the readable name, such as "connected"; a value without an entry becomes
  // "unknown".
  GEnumValue* named = g_enum_get_value(
      static_cast<GEnumClass*>(g_type_class_peek(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE)), value);
  std::string state = named ? named->value_nick : "unknown";
  std::transform(state.begin(), state.end(), state.begin(), [](unsigned char c) { return std::tolower(c); });
  LUMORA_INFO(kStreamerTarget, "webrtc connection-state", {"state", state});
  const auto& shared = held(data);
  {
    std::lock_guard lock(shared->state_mutex);
    shared->connection_state = state;
  }
  send(shared, {ConnectionStateEvent{std::move(state)}});
}

// ---- Encoder probes ------------------------------------------------------------------------

GstPadProbeReturn on_encoded_buffer(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // Buffers that depend on earlier ones carry the delta-unit flag, so a missing flag marks a key
  // frame.
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    LUMORA_DEBUG(kStreamerTarget, "кодер выдал ключевой кадр", {"size", gst_buffer_get_size(buffer)});
  }
  return GST_PAD_PROBE_OK;
}

// Sits on the encoder's source pad, where a receiver's key frame request passes on its way
// upstream. It only counts and logs; returning OK lets the event go on to the encoder, which does
// the actual work.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (gst_video_event_is_force_key_unit(event) &&
      gst_video_event_parse_upstream_force_key_unit(event, nullptr, nullptr, nullptr)) {
    const auto& shared = *static_cast<SharedPtr*>(data);
    // fetch_add returns the value before the addition, hence the 1 added for the log. stats()
    // reads the same counter.
    const std::uint64_t n = shared->keyframes_requested.fetch_add(1) + 1;
    LUMORA_INFO(kStreamerTarget, "запрос ключевого кадра (PLI/FIR) дошёл до кодера", {"n", n});
  }
  return GST_PAD_PROBE_OK;
}

// ---- Bus thread ------------------------------------------------------------------------------

void run_bus(BusRef bus, SharedPtr shared) {
  // Errors and end of stream are reported but do not end the loop; only the stop flag does. The
  // thread owns its bus and shared state references and uses no Streamer member.
  while (!shared->stopping.load()) {
    MessagePtr owned(gst_bus_timed_pop(bus.get(), kBusPoll));
    GstMessage* message = owned.get();
    // The poll timed out without a message, so go back and check the stop flag.
    if (!message) continue;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
        send(shared, {EosEvent{}});
        break;
      case GST_MESSAGE_ERROR: {
        GErrorPtr error;
        GCharPtr debug;
        gst_message_parse_error(message, error.out(), debug.out());
        const std::string text = fmt::format("{}: {} ({})", object_path(GST_MESSAGE_SRC(message)),
                                             error->message, debug ? debug.get() : "");
        LUMORA_ERROR(kStreamerTarget, "pipeline error", {"text", text});
        send(shared, {ErrorEvent{text}});
        break;
      }
      case GST_MESSAGE_WARNING: {
        GErrorPtr warning;
        gst_message_parse_warning(message, warning.out(), nullptr);
        LUMORA_WARN(kStreamerTarget, warning->message, {"src", object_path(GST_MESSAGE_SRC(message))});
        break;
      }
      case GST_MESSAGE_STATE_CHANGED:
        // Each element posts its own state changes; only those of the pipeline itself are worth a
        // log line.
        if (GST_IS_PIPELINE(GST_MESSAGE_SRC(message))) {
          GstState old_state{}, new_state{};
          gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
          LUMORA_DEBUG(kStreamerTarget, "pipeline state", {"old", gst_element_state_get_name(old_state)},
                       {"new", gst_element_state_get_name(new_state)});
        }
        break;
      default:
        break;
    }
  }
}

// ---- Building ----------------------------------------------------------------------------------

void add_turn_servers(GstElement* webrtc, const std::vector<std::string>& turn) {
  for (const auto& uri : turn) {
    gboolean accepted = FALSE;
    // webrtcbin answers through the last argument whether it could use the URI. The URI contains
    // credentials, which is why neither log line prints it.
    g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &accepted);
    if (accepted) {
      LUMORA_INFO(kStreamerTarget, "TURN добавлен в webrtcbin", {"count", turn.size()});
    } else {
      LUMORA_WARN(kStreamerTarget, "webrtcbin не принял TURN-сервер: проверьте формат URI");
    }
  }
}

// A transceiver made for a linked sink pad learns its kind only when caps first flow through
// it, which is after the pipeline starts; until then the caps its pad's peer offers tell it.
GstWebRTCKind kind_of(GstElement* webrtc, GstWebRTCRTPTransceiver* transceiver) {
  // Carries both the transceiver looked for and the answer, since the lambda has to be captureless
  // to serve as a C callback.
  struct Search {
    GstWebRTCRTPTransceiver* transceiver;
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
  } search{transceiver};
  g_object_get(transceiver, "kind", &search.kind, nullptr);
  if (search.kind != GST_WEBRTC_KIND_UNKNOWN) return search.kind;
  auto of_pad = [](GstElement*, GstPad* pad, gpointer data) -> gboolean {
    auto& search = *static_cast<Search*>(data);
    Ref<GstWebRTCRTPTransceiver> owner;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver"))
      g_object_get(pad, "transceiver", owner.out(), nullptr);
    // True moves on to the next sink pad. Once the pad belonging to this transceiver is found, the
    // search ends whatever its caps say.
    if (owner.get() != search.transceiver) return TRUE;
    const CapsPtr caps(gst_pad_peer_query_caps(pad, nullptr));
    // This is the "media" field of the caps filters that create() places before webrtcbin, so the
    // kind can be told only after the branches are linked.
    const gchar* media = caps && gst_caps_get_size(caps.get()) > 0
                             ? gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "media")
                             : nullptr;
    if (g_strcmp0(media, "video") == 0) search.kind = GST_WEBRTC_KIND_VIDEO;
    if (g_strcmp0(media, "audio") == 0) search.kind = GST_WEBRTC_KIND_AUDIO;
    return FALSE;
  };
  gst_element_foreach_sink_pad(webrtc, of_pad, &search);
  return search.kind;
}

// Must follow the linking of the branches, because linking a pad is what creates its transceiver.
// The index runs upwards until webrtcbin returns none, so the final count equals the number of
// transceivers.
void make_send_only(GstElement* webrtc) {
  int count = 0;
  for (;; ++count) {
    Ref<GstWebRTCRTPTransceiver> owned;
    g_signal_emit_by_name(webrtc, "get-transceiver", gint{count}, owned.out());
    GstWebRTCRTPTransceiver* transceiver = owned.get();
    if (!transceiver) break;
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (kind_of(webrtc, transceiver) == GST_WEBRTC_KIND_VIDEO) {
      // Retransmission is asked for on video only. The property is looked up first since setting
      // an unknown one would merely produce a GObject warning.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver), "do-nack")) {
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
      } else {
        LUMORA_WARN(kStreamerTarget, "transceiver без do-nack: повтор потерянных пакетов недоступен");
      }
    }
  }
  LUMORA_DEBUG(kStreamerTarget, "sendonly", {"transceivers", count});
}

// The largest kbit/s value that passes unchanged is 4,294,967; a request for 5,000,000 is held at
// 4,294,967,295 bit/s.
gcc::DataRate gcc_target(std::uint32_t kbps) {
  // A target beyond what the element's 32-bit properties carry is held at their limit.
  return std::min(gcc::DataRate::kbps(kbps), gcc::DataRate::bps(std::numeric_limits<std::uint32_t>::max()));
}

// Fills the one-shot that start_remote_answer() handed out. Each path sets it exactly once, so a
// waiting caller is woken on failure as well as on success.
void on_answer_set(GstPromise* promise, gpointer data) {
  auto& outcome = **static_cast<Streamer::AnswerOutcome*>(data);
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    outcome.set(fail("{}", promise_result_name(result)));
    return;
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  // webrtcbin reports a rejected description as a replied promise with an "error" field; a reply
  // without one means success.
  const GValue* error = reply ? gst_structure_get_value(reply, "error") : nullptr;
  if (error && G_VALUE_HOLDS(error, G_TYPE_ERROR)) {
    const auto* e = static_cast<const GError*>(g_value_get_boxed(error));
    outcome.set(fail("{}", e ? e->message : ""));
    return;
  }
  outcome.set({});
}

}  // namespace

Result<ElementRef> make(std::string_view factory) { return gst::make(factory, gst::Missing::plain); }

// Names the media stream the receiver will file this track under. The property belongs to
// webrtcbin's sink pad, which is reached as the peer of the element's source pad, so the element
// must already be linked.
void set_peer_msid(GstElement* element, const std::string& msid) {
  PadRef src = PadRef::adopt(gst_element_get_static_pad(element, "src"));
  PadRef peer = src ? PadRef::adopt(gst_pad_get_peer(src.get())) : PadRef();
  if (!peer) {
    LUMORA_WARN(kStreamerTarget, "нет площадки webrtcbin для msid", {"msid", msid});
    return;
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(peer.get()), "msid")) {
    g_object_set(peer.get(), "msid", msid.c_str(), nullptr);
  }
}

// Builds the whole sender without starting it: video branch, webrtcbin, optional audio branch,
// then settings that need the finished links, then probes and handlers. An error at any step
// returns early and the unique_ptr tears down what exists.
Result<Created<Streamer, StreamEvent>> Streamer::create(const StreamConfig& config) {
  if (auto ok = init(); !ok) return fail(ok.error());

  std::unique_ptr<Streamer> s(new Streamer());
  s->shared_ = std::make_shared<Shared>();
  s->shared_->events = make_channel<StreamEvent>();
  // The shared state and the pipeline come before the first step that can return early, because
  // the destructor runs stop(), which uses both.
  s->pipeline_ = ElementRef::share(gst_pipeline_new("lumora"));
  GstElement* pipeline = s->pipeline_.get();
  const bool cinema = config.playout == PlayoutMode::cinema;

  auto video = capture::build_video_source(config.video, config.show_cursor);
  if (!video) return fail(video.error());

  auto chain = encode::build_video(config, kKeyframeSeconds, gst::Missing::plain);
  if (!chain) return fail(std::move(chain.error()));
  s->encoder_info_ = chain->encoder_info;
  s->encoder_ = chain->encoder;
  s->overlay_ = std::move(chain->overlay);
  const EncoderInfo& info = s->encoder_info_;
  std::vector<ElementRef> owned = std::move(chain->elements);  // after the capture elements, in link order
  // Appends a new element or passes its error on, so that owned stays in link order and
  // owned.back() is the element just made.
  auto take = [&](Result<ElementRef> r) -> Result<> {
    if (!r) return fail(r.error());
    owned.push_back(std::move(*r));
    return {};
  };
  using gst::Property;

  // A config interval of -1 repeats SPS and PPS with every IDR frame, so a receiver can begin
  // decoding at any of them. An MTU of 1200 leaves room for the SRTP, UDP and IP overhead on
  // common paths.
  if (auto ok = take(gst::make_with_properties(
          "rtph264pay", {Property{"config-interval", std::int32_t{-1}}, Property{"pt", kVideoPayloadType},
                         Property{"mtu", std::uint32_t{1200}}}));
      !ok)
    return fail(ok.error());
  GstElement* payloader = owned.back().get();
  // Set only where the payloader has the property, as not every GStreamer release offers it.
  gst::set_from_str_if_exists(payloader, "aggregate-mode", "none");

  // These caps tell webrtcbin what to write into the offer. The extmap-1 entry announces the
  // transport-wide sequence numbers whose feedback rtpgccbwe needs for its estimate, so id 1 is
  // taken.
  CapsPtr rtp_caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                       G_TYPE_STRING, "H264", "payload", G_TYPE_INT, gint{kVideoPayloadType},
                                       "clock-rate", G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING,
                                       "1", "extmap-1", G_TYPE_STRING, kTransportCcUri, nullptr));
  if (cinema) {
    auto ext = playout::make_extension(kCinemaMinDelayMs, kCinemaMaxDelayMs);
    if (!ext) return fail(ext.error());
    // The id goes in before the payloader receives the extension and must match the extmap key in
    // the caps. If they differed, the receiver would see an id that the SDP does not explain.
    gst_rtp_header_extension_set_id(ext->get(), kPlayoutDelayExtensionId);
    g_signal_emit_by_name(payloader, "add-extension", ext->get());
    const std::string key = fmt::format("extmap-{}", kPlayoutDelayExtensionId);
    gst_caps_set_simple(rtp_caps.get(), key.c_str(), G_TYPE_STRING, playout::kUri, nullptr);
    LUMORA_INFO(kStreamerTarget, "режим «кино»: запас показа на приёмнике", {"min_ms", kCinemaMinDelayMs},
                {"max_ms", kCinemaMaxDelayMs});
  }
  // Hands the caps over to the filter, so changes such as the cinema entry have to be made before
  // this point.
  if (auto ok = take(gst::make_caps_filter(rtp_caps.release())); !ok) return fail(ok.error());
  GstElement* video_rtp = owned.back().get();

  {
    // The latency sizes the jitter buffers for received media; this end only sends, so none is
    // wanted.
    auto webrtc = gst::make_with_properties("webrtcbin", {Property{"latency", std::uint32_t{0}}});
    if (!webrtc) {
      return fail("webrtcbin недоступен ({}): нужны gst-plugins-bad + gstreamer1.0-nice",
                  webrtc.error().to_string());
    }
    s->webrtc_ = *webrtc;
  }
  GstElement* webrtc = s->webrtc_.get();
  gst_object_set_name(GST_OBJECT(webrtc), "webrtc");
  // Audio and video share one transport, so a single ICE connection serves both.
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");

  if (gst::factory_exists("rtpgccbwe")) {
    // The pointer refers to the gcc flag but shares ownership of the whole Shared object, so the
    // flag stays valid for as long as the handler holds it.
    auto flag = std::shared_ptr<std::atomic<bool>>(s->shared_, &s->shared_->gcc);
    // Connected before the pipeline starts, because webrtcbin asks for an auxiliary sender while
    // setting up its transport. The configured bitrate becomes the ceiling of the estimate.
    connect_aux_sender(webrtc,
                       AuxSenderState{info, s->encoder_, std::move(flag), gcc_target(config.bitrate_kbps)});
  } else {
    LUMORA_WARN(kStreamerTarget, "rtpgccbwe недоступен: битрейт подстраивается только по потерям");
  }

  const auto ice = ice::to_gst(config.ice_servers);
  // An explicitly configured STUN server takes precedence over the first one in the ICE server
  // list.
  if (const auto stun = config.stun_server ? config.stun_server : ice.stun) {
    g_object_set(webrtc, "stun-server", stun->c_str(), nullptr);
    LUMORA_DEBUG(kStreamerTarget, "STUN для webrtcbin", {"stun", *stun});
  }
  add_turn_servers(webrtc, ice.turn);

  {
    // Link order from capture through encoder, payloader and caps filter to webrtcbin. Linking the
    // last pair requests a sink pad and thereby creates the video transceiver.
    std::vector<GstElement*> chain;
    for (auto& e : video->elements) chain.push_back(e.get());
    for (auto& e : owned) chain.push_back(e.get());
    chain.push_back(webrtc);
    if (auto ok = gst::add_and_link(pipeline, chain); !ok) return fail(ok.error());
  }
  // In cinema mode both tracks carry the same stream name, which makes a WebRTC receiver
  // synchronise them. Otherwise the names differ, and neither track is held back to wait for the
  // other.
  set_peer_msid(video_rtp, cinema ? "lumora" : "lumora-video");
  to_running_time(video_rtp);
  s->description_ = fmt::format("{} → {} → webrtcbin", video->description, info.name);

  auto audio = capture::build_audio_source(config.audio);
  if (!audio) return fail(audio.error());
  // An empty result is not an error: audio was not wanted or has no source, and the stream is
  // video only.
  if (*audio) {
    auto opus = encode::build_opus(gst::Missing::plain);
    if (!opus) return fail(std::move(opus.error()));
    std::vector<ElementRef> a = std::move(*opus);
    auto take_audio = [&](Result<ElementRef> r) -> Result<> {
      if (!r) return fail(r.error());
      a.push_back(std::move(*r));
      return {};
    };
    if (auto ok = take_audio(gst::make_with_properties("rtpopuspay", {Property{"pt", kAudioPayloadType}}));
        !ok)
      return fail(ok.error());
    // RTP for Opus uses a 48 kHz clock whatever the actual sampling rate. No extmap entry is
    // given, so the transport-wide extension is announced for video only.
    if (auto ok = take_audio(gst::make_caps_filter(gst_caps_new_simple(
            "application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING, "OPUS",
            "payload", G_TYPE_INT, gint{kAudioPayloadType}, "clock-rate", G_TYPE_INT, 48000, nullptr)));
        !ok)
      return fail(ok.error());
    GstElement* audio_rtp = a.back().get();
    std::vector<GstElement*> chain;
    for (auto& e : (*audio)->elements) chain.push_back(e.get());
    for (auto& e : a) chain.push_back(e.get());
    chain.push_back(webrtc);
    if (auto ok = gst::add_and_link(pipeline, chain); !ok) return fail(ok.error());
    set_peer_msid(audio_rtp, cinema ? "lumora" : "lumora-audio");
    to_running_time(audio_rtp);
    attach_cadence_probe(audio_rtp);
    s->description_ += fmt::format(" (+ {} → opus)", (*audio)->description);
  }

  // Placed after the audio branch so that both transceivers exist and are covered.
  make_send_only(webrtc);
  if (cinema) keep_rtx_history(webrtc);
  sync_rtcp_to_capture_time(webrtc);

  // Both the counter and the key frame probes sit directly behind the encoder, so the bitrate in
  // the statistics is that of the H.264 data without RTP overhead or retransmissions.
  PadRef encoder_src = PadRef::adopt(gst_element_get_static_pad(s->encoder_.get(), "src"));
  s->counter_ = std::make_shared<EncodedCounter>();
  EncodedCounter::attach(s->counter_, encoder_src.get());
  // The sampler takes its start time now, so the reported uptime counts from the build and not
  // from start().
  s->sampler_ = std::make_unique<StatsSampler>(s->counter_);

  // The handlers are in place before start() sets the pipeline playing, so the first offer,
  // candidate and state change are not missed. Each holds the shared state and not the Streamer,
  // which avoids a reference cycle through webrtcbin.
  g_signal_connect_data(webrtc, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), hold(s->shared_),
                        destroy_closure_data<SharedPtr>, GConnectFlags(0));
  g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), hold(s->shared_),
                        destroy_closure_data<SharedPtr>, GConnectFlags(0));
  g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), hold(s->shared_),
                        destroy_closure_data<SharedPtr>, GConnectFlags(0));

  gst_pad_add_probe(encoder_src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_encoded_buffer, nullptr, nullptr);
  gst_pad_add_probe(encoder_src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                    new SharedPtr(s->shared_), destroy<SharedPtr>);

  LUMORA_INFO(kStreamerTarget, "streamer built", {"pipeline", s->description_}, {"encoder", info.name},
              {"hardware", info.hardware});
  StreamEvents events(s->shared_->events);
  return Created<Streamer, StreamEvent>{std::move(s), std::move(events)};
}

// Ends the bus thread as well; destroying a std::thread that is still joinable would terminate the
// program.
Streamer::~Streamer() { stop(); }

Result<> Streamer::start() {
  // One bus thread per sender: a second start would leave the first thread polling unjoined, and
  // a restart after stop would find the stop flag still set and the event channel closed.
  if (started_) return fail("стример уже запускался: для нового потока нужен новый стример");
  // Set before anything can fail, so a failed start also uses up this streamer.
  started_ = true;
  BusRef bus = BusRef::adopt(gst_element_get_bus(pipeline_.get()));
  try {
    // The reader runs before the state change, so messages posted during start-up reach the
    // application without delay. A thread that cannot be created is reported by an exception,
    // turned into a plain error here.
    bus_thread_ = std::thread(run_bus, std::move(bus), shared_);
  } catch (const std::system_error& e) {
    return fail("поток шины конвейера не запущен: {}", e.what());
  }
  // From here on only stop() ends the bus thread, whatever the state change below answers.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("Element failed to change its state");
  }
  return {};
}

// The order is the stop flag, the pipeline, the thread and then the channel. The channel closes
// last so that the bus thread can still deliver what it is handling. Joining takes up to one poll
// interval, or the time to finish the current message.
void Streamer::stop() {
  if (!shared_) return;
  shared_->stopping.store(true);
  if (gst_element_set_state(pipeline_.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    LUMORA_WARN(kStreamerTarget, "set_state(Null)", {"error", "Element failed to change its state"});
  }
  if (bus_thread_.joinable()) bus_thread_.join();
  // Late promise replies (an offer interrupted by the state change) are dropped from here on.
  shared_->events->close();
}

// Blocking form: waits up to kAnswerWait for webrtcbin's verdict. The wait's own result is ignored
// because answer_result() recognises a missing outcome as a timeout. A caller that must not block
// can use start_remote_answer() and collect the result later.
Result<> Streamer::set_remote_answer(const std::string& sdp) {
  auto outcome = start_remote_answer(sdp);
  if (!outcome) return unexpected(std::move(outcome.error()));
  (void)(*outcome)->wait_for(kAnswerWait);
  return answer_result(**outcome);
}

// Returns once the answer is parsed and handed to webrtcbin. An error here means the text was
// unusable; whether webrtcbin accepted it arrives through the returned one-shot.
Result<Streamer::AnswerOutcome> Streamer::start_remote_answer(const std::string& sdp) {
  LUMORA_DEBUG(kStreamerTarget, "remote answer", {"sdp", redact_sdp(sdp)});
  SdpMessagePtr message;
  gst_sdp_message_new(message.out());
  const GstSDPResult parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                           guint(sdp.size()), message.get());
  if (parsed != GST_SDP_OK) {
    return fail("невалидный SDP answer: {}",
                parsed == GST_SDP_EINVAL ? "EINVAL" : fmt::format("{}", int(parsed)));
  }
  // The parser accepts text that is hardly SDP at all, so a session without a version or any media
  // section is rejected separately.
  if (gst_sdp_message_medias_len(message.get()) == 0 || !gst_sdp_message_get_version(message.get())) {
    return fail("невалидный SDP answer: нет m= секций");
  }
  const SessionDescriptionPtr answer(
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message.release()));
  auto outcome = std::make_shared<OneShot<Result<>>>();
  // The promise keeps its own shared pointer to the outcome. A reply that comes after the caller
  // has given up still writes to live memory and is simply not read.
  const PromisePtr promise(
      gst_promise_new_with_change_func(on_answer_set, new AnswerOutcome(outcome), destroy<AnswerOutcome>));
  g_signal_emit_by_name(webrtc_.get(), "set-remote-description", answer.get(), promise.get());
  return outcome;
}

// Two layers are unpacked: no value at all means no reply came in time, and a value holding an
// error means webrtcbin refused the answer.
Result<> Streamer::answer_result(OneShot<Result<>>& outcome) {
  auto result = outcome.take();
  if (!result) return fail("set-remote-description: таймаут");
  if (!*result) return fail("set-remote-description: {}", result->error().to_string());
  return {};
}

void Streamer::add_ice_candidate(std::uint32_t mline, const std::string& candidate) {
  // An empty candidate is the usual sign that the peer has finished gathering; it holds nothing to
  // add and is not passed on.
  if (candidate.empty()) return;
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", guint{mline}, candidate.c_str());
}

void Streamer::request_keyframe() { encoder::request_keyframe(encoder_.get()); }

// Sets the encoder directly and leaves the estimator's limits alone. With rtpgccbwe in use,
// on_estimate writes the same setting at its next change, so the last call wins.
void Streamer::set_bitrate_kbps(std::uint32_t kbps) {
  encoder::set_bitrate(encoder_.get(), encoder_info_, kbps);
}

StreamStats Streamer::stats() {
  StreamStats stats = sampler_->sample();
  stats.encoder = encoder_info_.name;
  stats.hardware_encoder = encoder_info_.hardware;
  {
    // The string is written by webrtcbin's notify handler on another thread, so it is copied under
    // the lock. The encoder's name and hardware flag are fixed in create() and need none.
    std::lock_guard lock(shared_->state_mutex);
    stats.connection_state = shared_->connection_state;
  }
  stats.keyframes_requested = shared_->keyframes_requested.load();
  return stats;
}

}  // namespace lumora::media::webrtc
