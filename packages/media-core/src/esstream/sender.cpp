/*
 * Captures video and, when configured, audio, encodes them in one GStreamer pipeline and delivers
 * the encoded samples to the owner. create() assembles a chain per track ending in an appsink,
 * start() sets the pipeline playing, and stop() ends it for good. Samples reach on_new_sample on
 * GStreamer's streaming threads and go to the sink held in FrameRoute, or into the event channel
 * while no sink is set. The channel also carries end of stream and errors taken from the bus. Both
 * tracks share the sequence counters, the channel and the route.
 */
#include "lumora/media/esstreamer.hpp"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <mutex>

#include "lumora/core/log.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/element.hpp"
#include "lumora/media/encode.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/overlay.hpp"

namespace lumora::media {
namespace {

constexpr std::string_view kSenderTarget = "lumora_media_core::esstreamer";
constexpr std::uint32_t kKeyframeSeconds = 2;

using esstream::Track;

}  // namespace

namespace esstreamer {
// Read on every sample by the streaming threads, written once by the owner: a short lock, and the
// sink itself called outside it.
class FrameRoute {
 public:
  // A streaming thread that has already called get() keeps the previous sink alive and may still
  // be calling it after set() returns. An empty EsFrameSink is also stored behind a non-null
  // pointer, so it does not switch delivery back to the channel.
  void set(EsFrameSink sink) {
    auto shared = std::make_shared<const EsFrameSink>(std::move(sink));
    std::lock_guard lock(mutex_);
    sink_ = std::move(shared);
  }
  std::shared_ptr<const EsFrameSink> get() const {
    std::lock_guard lock(mutex_);
    return sink_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const EsFrameSink> sink_;
};
}  // namespace esstreamer

namespace {

using esstreamer::FrameRoute;

// One per appsink, owned by its callbacks and freed with them. `route` and `encoder` may be null,
// which is how the short attach_sink() overload leaves them.
struct SinkContext {
  Track track;
  std::shared_ptr<esstream::SeqCounters> counters;
  SharedChannel<EsEvent> events;
  std::shared_ptr<FrameRoute> route;
  ElementRef encoder;
};

// The returned value travels upstream: EOS ends the branch quietly, while ERROR makes the element
// driving the stream fail.
GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
  auto* ctx = static_cast<SinkContext*>(data);
  SamplePtr sample(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  const BufferMap map(buffer);
  if (!map) return GST_FLOW_ERROR;

  OutgoingFrame frame;
  frame.track = ctx->track;
  // A buffer without DELTA_UNIT can be decoded on its own, which for video means a keyframe. The
  // track test matters because audio buffers normally lack that flag too.
  frame.flags = ctx->track == Track::Video && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)
                    ? esstream::kKeyFrameFlags
                    : 0;
  // GStreamer time is in nanoseconds and the frame wants microseconds: 33333333 becomes 33333. A
  // buffer without a timestamp gets 0.
  frame.pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1000 : 0;
  // Taken after the buffer is mapped, so an unreadable sample leaves no gap in the numbering; a
  // frame refused later does use up its number.
  frame.seq = ctx->counters->next(ctx->track);
  frame.payload.assign(map.data(), map.data() + map.size());
  // The local shared_ptr keeps the sink alive for the whole call, even if set() replaces it
  // meanwhile.
  if (auto sink = ctx->route ? ctx->route->get() : nullptr) {
    // The owner has stopped the sender: nothing more is wanted.
    if (ctx->events->closed()) return GST_FLOW_EOS;
    // A true result from the sink asks for a new keyframe. The request goes to the video encoder
    // whichever track the frame came from.
    if ((*sink)(std::move(frame)) && ctx->encoder) encoder::request_keyframe(ctx->encoder.get());
    return GST_FLOW_OK;
  }
  if (!ctx->events->send(EsEvent{EsEvent::Frame{std::move(frame)}})) return GST_FLOW_EOS;
  return GST_FLOW_OK;
}

// Runs synchronously on the thread that posted the message, so it has to stay short and must not
// change the pipeline's state.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  auto& events = *static_cast<SharedChannel<EsEvent>*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      events->send(EsEvent{EsEvent::Eos{}});
      break;
    case GST_MESSAGE_ERROR: {
      GErrorPtr error;
      GCharPtr debug;
      gst_message_parse_error(message, error.out(), debug.out());
      const std::string text = fmt::format("{}: {}", error ? error->message : "", debug ? debug.get() : "");
      LUMORA_WARN(kSenderTarget, "es-stream pipeline", {"error", text});
      events->send(EsEvent{EsEvent::Error{text}});
      break;
    }
    default:
      break;
  }
  // Nobody polls this bus: keeping messages would only pile them up. A handler that drops a
  // message owns it, and each one holds its source: state changes of the pipeline itself kept the
  // pipeline (and its bus's descriptors) alive after its sender was gone.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

struct EsStreamer::State {
  EncoderInfo encoder_info;
  std::string description;
  ElementRef pipeline;
  ElementRef encoder;
  std::shared_ptr<esstream::SeqCounters> counters;
  std::optional<TimecodeOverlay> overlay;
  std::shared_ptr<FrameRoute> route = std::make_shared<FrameRoute>();

  SharedChannel<EsEvent> events;
  bool stopped = false;

  // Covers a create() that fails halfway, where no EsStreamer exists to call stop(). Elements must
  // be in the NULL state before their last reference goes, and this body runs before the members
  // are released.
  ~State() {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
};

Result<Created<EsStreamer, EsEvent>> EsStreamer::create(const StreamConfig& config) {
  if (auto ok = init(); !ok) return fail(std::move(ok.error()));

  auto events = make_channel<EsEvent>();
  // Until it is complete the receiver is held here, so that a failure closes the channel too.
  EsEvents receiver(events);
  auto state = std::make_unique<State>();
  state->pipeline = ElementRef::share(gst_pipeline_new("lumora-es"));
  state->counters = std::make_shared<esstream::SeqCounters>();
  state->events = events;

  auto video_source = capture::build_video_source(config.video, config.show_cursor);
  if (!video_source) return fail(std::move(video_source.error()));
  std::vector<ElementRef> video = std::move(video_source->elements);

  auto chain = encode::build_video(config, kKeyframeSeconds, gst::Missing::with_build_notes);
  if (!chain) return fail(std::move(chain.error()));
  state->encoder_info = chain->encoder_info;
  state->encoder = chain->encoder;
  state->overlay = std::move(chain->overlay);
  // The vector's order is the link order: source, encoder chain, then the appsink, which must come
  // last because attach_sink() below takes video.back().
  for (auto& e : chain->elements) video.push_back(std::move(e));
  auto sink = esstreamer::build_appsink("video-sink");
  if (!sink) return fail(std::move(sink.error()));
  video.push_back(std::move(*sink));
  if (auto r = gst::add_and_link(state->pipeline.get(), video); !r) return fail(std::move(r.error()));
  esstreamer::attach_sink(video.back().get(), Track::Video, state->counters, events, state->route,
                          state->encoder.get());
  state->description =
      fmt::format("{} → {} → es-stream", video_source->description, state->encoder_info.name);

  auto audio_source = capture::build_audio_source(config.audio);
  if (!audio_source) return fail(std::move(audio_source.error()));
  // Two levels: a failed result is an error, while a successful but empty one means no audio, and
  // the pipeline stays video only.
  if (*audio_source) {
    std::vector<ElementRef> audio = std::move((*audio_source)->elements);
    auto opus = encode::build_opus(gst::Missing::with_build_notes);
    if (!opus) return fail(std::move(opus.error()));
    for (auto& e : *opus) audio.push_back(std::move(e));
    auto audio_sink = esstreamer::build_appsink("audio-sink");
    if (!audio_sink) return fail(std::move(audio_sink.error()));
    audio.push_back(std::move(*audio_sink));
    if (auto r = gst::add_and_link(state->pipeline.get(), audio); !r) return fail(std::move(r.error()));
    esstreamer::attach_sink(audio.back().get(), Track::Audio, state->counters, events, state->route,
                            state->encoder.get());
    state->description += fmt::format(" (+ {} → opus)", (*audio_source)->description);
  }

  BusRef bus = BusRef::adopt(gst_element_get_bus(state->pipeline.get()));
  // The handler gets its own heap copy of the channel handle, freed by the destroy callback.
  // Installing it before start() means startup errors are reported too.
  gst_bus_set_sync_handler(bus.get(), on_bus_message, new SharedChannel<EsEvent>(events),
                           destroy<SharedChannel<EsEvent>>);

  return Created<EsStreamer, EsEvent>{std::unique_ptr<EsStreamer>(new EsStreamer(std::move(state))),
                                      std::move(receiver)};
}

EsStreamer::EsStreamer(std::unique_ptr<State> state) : state_(std::move(state)) {}
EsStreamer::~EsStreamer() { stop(); }

// Going to NULL waits for the streaming threads, so a callback in progress finishes before the
// channel closes. For the same reason, calling this from inside a frame sink would deadlock.
void EsStreamer::stop() {
  gst_element_set_state(state_->pipeline.get(), GST_STATE_NULL);
  state_->events->close();
  state_->stopped = true;
}

void EsStreamer::set_frame_sink(EsFrameSink sink) { state_->route->set(std::move(sink)); }

// Only an immediate failure is caught here. PLAYING may be reached asynchronously, and later
// errors arrive as EsEvent::Error through the bus handler.
Result<> EsStreamer::start() {
  if (state_->stopped) return fail("стример es-stream остановлен: для нового потока нужен новый стример");
  if (gst_element_set_state(state_->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("Element failed to change its state");
  LUMORA_DEBUG(kSenderTarget, "es-stream запущен", {"pipeline", state_->description});
  return {};
}

void EsStreamer::request_keyframe() { encoder::request_keyframe(state_->encoder.get()); }

std::uint32_t EsStreamer::next_control_seq() { return state_->counters->next(Track::Control); }

const EncoderInfo& EsStreamer::encoder() const { return state_->encoder_info; }
const std::string& EsStreamer::description() const { return state_->description; }
GstElement* EsStreamer::pipeline() const { return state_->pipeline.get(); }

namespace esstreamer {

Result<ElementRef> make(std::string_view factory) { return gst::make(factory); }

// With `sync` off, samples are delivered without waiting for the clock. With `drop` off, a full
// queue of 8 blocks the encoder side instead of losing encoded frames that later ones depend on.
Result<ElementRef> build_appsink(std::string_view name) {
  auto sink = gst::make_with_properties(
      "appsink",
      {{"emit-signals", false}, {"sync", false}, {"max-buffers", std::uint32_t{8}}, {"drop", false}});
  if (!sink) return sink;
  gst_object_set_name(GST_OBJECT(sink->get()), std::string(name).c_str());
  return sink;
}

void attach_sink(GstElement* appsink, esstream::Track track, std::shared_ptr<esstream::SeqCounters> counters,
                 SharedChannel<EsEvent> events) {
  attach_sink(appsink, track, std::move(counters), std::move(events), nullptr, nullptr);
}

// GStreamer copies the callbacks struct, so a local is enough. The context lives until the
// callbacks are replaced or the appsink is destroyed.
void attach_sink(GstElement* appsink, esstream::Track track, std::shared_ptr<esstream::SeqCounters> counters,
                 SharedChannel<EsEvent> events, std::shared_ptr<FrameRoute> route, GstElement* encoder) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks,
                             new SinkContext{track, std::move(counters), std::move(events), std::move(route),
                                             encoder ? ElementRef::share(encoder) : ElementRef{}},
                             destroy<SinkContext>);
}

}  // namespace esstreamer
}  // namespace lumora::media
