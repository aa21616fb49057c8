/*
 * Implements the receiving peer and the signalling loop for in-process tests. An offer passes
 * through two chained promises: once it is set as the remote description an answer is created, and
 * once that exists it becomes the local description and goes out on a channel. When webrtcbin
 * exposes a media pad, a depayloading and optionally decoding chain is attached and its buffers
 * are counted. GStreamer callbacks reach the receiver's data only through `Shared`, and `exchange`
 * polls the channels on the caller's thread.
 */
#include "webrtc_peer.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <functional>

namespace lumora::media::webrtc::test {

// State that the signal handlers and pending promises co-own, so it stays valid for a late
// callback. `mutex` guards `encodings` and `depayloaders`, which GStreamer threads fill while the
// test reads them.
struct Receiver::Shared {
  std::mutex mutex;
  std::vector<std::string> encodings;
  std::vector<ElementRef> depayloaders;  // video ones
  SharedChannel<std::string> answers;
  SharedChannel<Candidate> candidates;
  std::shared_ptr<std::atomic<std::uint64_t>> video_frames;
  std::shared_ptr<std::atomic<std::uint64_t>> audio_frames;
  // Not owned: webrtcbin's handlers hold this struct, so a counted reference to the pipeline would
  // form a cycle.
  GstElement* pipeline = nullptr;
  bool decode = true;
};

namespace {

using SharedPtr = std::shared_ptr<Receiver::Shared>;
using SessionDescriptionPtr = Owned<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

// Runs on streaming threads, hence the atomic; the buffer itself passes on untouched.
GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  const auto& s = *static_cast<SharedPtr*>(data);
  // webrtcbin can announce sink pads as well, and those carry nothing to receive.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  CapsPtr caps(gst_pad_get_current_caps(pad));
  // A new pad may have no negotiated caps yet; the query then tells what it can produce.
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  const GstStructure* st = gst_caps_get_structure(caps.get(), 0);
  const std::string encoding =
      gst_structure_get_string(st, "encoding-name") ? gst_structure_get_string(st, "encoding-name") : "";
  caps.reset();
  // Anything other than H264 is treated as Opus.
  const bool video = encoding == "H264";
  std::string chain;
  if (video) {
    chain = s->decode ? "rtph264depay name=depay ! avdec_h264 ! fakesink name=sink sync=false"
                      : "rtph264depay name=depay ! fakesink name=sink sync=false";
  } else {
    chain = s->decode ? "rtpopusdepay ! opusdec ! fakesink name=sink sync=false"
                      : "rtpopusdepay ! fakesink name=sink sync=false";
  }
  GErrorPtr error;
  // TRUE turns the unlinked input of the chain into a ghost pad named "sink", which is what gets
  // linked below.
  GstElement* bin = gst_parse_bin_from_description(chain.c_str(), TRUE, error.out());
  if (!bin) return;
  {
    const auto sink = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(bin), "sink"));
    const auto sink_pad = PadRef::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    // The probe sits at the end of the chain, so with decoding on it counts decoded buffers and
    // not RTP packets.
    gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count,
                      video ? s->video_frames.get() : s->audio_frames.get(), nullptr);
  }
  gst_bin_add(GST_BIN(s->pipeline), bin);
  // The bin is brought to the pipeline's state before linking, since a pad that is not yet active
  // would refuse the first buffers.
  gst_element_sync_state_with_parent(bin);
  gst_pad_link(pad, PadRef::adopt(gst_element_get_static_pad(bin, "sink")).get());
  std::lock_guard lock(s->mutex);
  s->encodings.push_back(encoding);
  if (video) s->depayloaders.push_back(ElementRef::adopt(gst_bin_get_by_name(GST_BIN(bin), "depay")));
}

// A null candidate is sent on as empty text, which `add_ice_candidate` and its callers can test
// for.
void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  (*static_cast<SharedPtr*>(data))->candidates->send(Candidate{mline, candidate ? candidate : ""});
}

// Context of one promise, which deletes it through `destroy<AnswerState>`. `webrtc` is borrowed;
// `shared` is co-owned.
struct AnswerState {
  GstElement* webrtc;
  SharedPtr shared;
};

void on_answer(GstPromise* promise, gpointer data) {
  auto* state = static_cast<AnswerState*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  SessionDescriptionPtr answer;
  if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, answer.out(), nullptr);
  // With no answer nothing is sent, and the test sees it as a wait that runs out.
  if (!answer) return;
  g_signal_emit_by_name(state->webrtc, "set-local-description", answer.get(), nullptr);
  state->shared->answers->send(take_string(gst_sdp_message_as_text(answer->sdp)));
}

void on_offer_set(GstPromise*, gpointer data) {
  auto* state = static_cast<AnswerState*>(data);
  // The second promise needs its own state, because the current one is deleted with the first
  // promise.
  const PromisePtr promise(gst_promise_new_with_change_func(
      on_answer, new AnswerState{state->webrtc, state->shared}, destroy<AnswerState>));
  g_signal_emit_by_name(state->webrtc, "create-answer", nullptr, promise.get());
}

}  // namespace

StreamConfig small_config(AudioSource audio) {
  StreamConfig c;
  c.video = CaptureSource::Test{};
  c.audio = std::move(audio);
  c.width = 320;
  c.height = 240;
  c.fps = 15;
  c.bitrate_kbps = 800;
  c.encoder = "x264enc";
  return c;
}

// The result is borrowed and stays valid only while the bin keeps the element; null means that no
// match was found. Resetting the value drops the iterator's reference before the next step.
GstElement* find_by_factory(GstElement* bin, const char* factory) {
  IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(bin)));
  Value item;
  GstElement* found = nullptr;
  while (!found && gst_iterator_next(it.get(), item.get()) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(item.get()));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_str_equal(GST_OBJECT_NAME(f), factory)) found = e;
    g_value_reset(item.get());
  }
  return found;
}

Receiver::Receiver(bool decode) : decode_(decode) {
  shared_ = std::make_shared<Shared>();
  shared_->answers = answers_;
  shared_->candidates = candidates_;
  shared_->video_frames = video_frames_;
  shared_->audio_frames = audio_frames_;
  shared_->decode = decode;
  pipeline_ = ElementRef::share(gst_pipeline_new("receiver"));
  shared_->pipeline = pipeline_.get();
  // The pipeline owns this element once it is added; `webrtc_` is a plain pointer to it.
  webrtc_ = gst_element_factory_make("webrtcbin", "recv");
  // No jitter-buffer delay, so packets are passed on without added waiting.
  g_object_set(webrtc_, "latency", guint{0}, nullptr);
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
  // Each connection gets its own heap copy of the shared pointer, and the closure deletes it when
  // the handler goes away.
  const auto connect = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(
        webrtc_, signal, cb, new SharedPtr(shared_),
        [](gpointer p, GClosure*) { delete static_cast<SharedPtr*>(p); }, GConnectFlags(0));
  };
  connect("pad-added", G_CALLBACK(on_pad_added));
  connect("on-ice-candidate", G_CALLBACK(on_ice_candidate));
}

// Stopping comes first: it ends the streaming threads, so the list can then be cleared without the
// lock. The depayloader references go before the pipeline that contains those elements.
Receiver::~Receiver() {
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  shared_->depayloaders.clear();
  pipeline_.reset();
}

bool Receiver::start() {
  // A change still in progress counts as success; only an outright failure gives false.
  return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void Receiver::set_offer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  // The description takes ownership of `message`, so it is not freed separately.
  const SessionDescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));
  const PromisePtr promise(gst_promise_new_with_change_func(on_offer_set, new AnswerState{webrtc_, shared_},
                                                            destroy<AnswerState>));
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer.get(), promise.get());
}

void Receiver::add_ice_candidate(std::uint32_t mline, const std::string& candidate) {
  if (!candidate.empty())
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint{mline}, candidate.c_str());
}

void Receiver::request_keyframe() {
  std::lock_guard lock(shared_->mutex);
  // Before a video pad has appeared the list is empty and the request does nothing. The TRUE
  // argument asks for the stream headers along with the key frame.
  for (const ElementRef& depay : shared_->depayloaders) {
    gst_element_send_event(depay.get(),
                           gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  }
}

std::vector<std::string> Receiver::encodings() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->encodings;
}

// An empty result covers both success and timeout, so the caller must check `done` again. Each
// pass empties every queue and then sleeps 20 ms, so `done` is tested about that often. An error
// ends the call at once and leaves later events unread.
std::string exchange(Streamer& sender, StreamEvents& events, Receiver& receiver,
                     std::chrono::milliseconds duration, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end && !done()) {
    while (auto event = events.try_recv()) {
      if (auto* offer = std::get_if<OfferEvent>(&event->value)) receiver.set_offer(offer->sdp);
      if (auto* c = std::get_if<IceCandidateEvent>(&event->value))
        receiver.add_ice_candidate(c->mline, c->candidate);
      if (auto* e = std::get_if<ErrorEvent>(&event->value)) return e->text;
    }
    while (auto answer = receiver.answers()->try_recv()) {
      if (auto ok = sender.set_remote_answer(*answer); !ok) return ok.error().to_string();
    }
    while (auto c = receiver.candidates()->try_recv()) sender.add_ice_candidate(c->mline, c->text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace lumora::media::webrtc::test
