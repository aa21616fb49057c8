/*
 * Builds a GStreamer pipeline element by element that captures, scales and encodes video to H.264
 * and, when configured, audio to Opus, and delivers the result as events. create() grows one
 * ordered vector of elements per track, links it, and attaches on_new_sample to the appsink at its
 * end. That callback turns samples into OutgoingFrame events on the streaming threads, while the
 * bus handler adds end of stream and errors to the same channel. start() may follow create(), but
 * once stop() has run the streamer cannot be started again.
 */
#include "lumora/media/esstreamer.hpp"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <functional>
#include <initializer_list>

#include "lumora/core/log.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/overlay.hpp"

namespace lumora::media {
namespace {

constexpr std::string_view kTarget = "lumora_media_core::esstreamer";
constexpr std::uint32_t kKeyframeSeconds = 2;

using esstream::Track;

// Belongs to one appsink's callbacks and is deleted by their destroy notification, so it outlives
// any sample callback that uses it.
struct SinkContext {
  Track track;
  std::shared_ptr<esstream::SeqCounters> counters;
  SharedChannel<EsEvent> events;
};

// Copies one encoded sample into an event. A refused send returns EOS, so the branch stops
// producing once nobody receives.
GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
  auto* ctx = static_cast<SinkContext*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  // The buffer is borrowed from the sample, so the sample must stay owned until the payload is
  // copied; this also releases it on the error return below.
  std::unique_ptr<GstSample, decltype(&gst_sample_unref)> owned(sample, &gst_sample_unref);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;

  OutgoingFrame frame;
  frame.track = ctx->track;
  // Video without DELTA_UNIT is a keyframe. Audio buffers usually lack the flag as well, hence the
  // check on the track.
  frame.flags = ctx->track == Track::Video && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)
                    ? esstream::kKeyFrameFlags
                    : 0;
  // Nanoseconds to microseconds: a 20 ms step of 20000000 becomes 20000. A missing timestamp
  // becomes 0.
  frame.pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1000 : 0;
  frame.seq = ctx->counters->next(ctx->track);
  // The copy must come before the unmap, since map.data is not valid afterwards.
  frame.payload.assign(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  if (!ctx->events->send(EsEvent{EsEvent::Frame{std::move(frame)}})) return GST_FLOW_EOS;
  return GST_FLOW_OK;
}

// Called on whichever thread posts the message. A pipeline posts EOS once all its sinks have
// reached it, so with audio present the event waits for both tracks.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  auto& events = *static_cast<SharedChannel<EsEvent>*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      events->send(EsEvent{EsEvent::Eos{}});
      break;
    case GST_MESSAGE_ERROR: {
      GError* raw = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &raw, &debug);
      GErrorPtr error(raw);
      const std::string text = fmt::format("{}: {}", error ? error->message : "", take_string(debug));
      LUMORA_WARN(kTarget, "es-stream pipeline", {"error", text});
      events->send(EsEvent{EsEvent::Error{text}});
      break;
    }
    default:
      break;
  }
  // Nobody polls this bus: keeping messages would only pile them up.
  return GST_BUS_DROP;
}

// Fixes the frame rate as a fraction, 30 becoming 30/1. Width and height are constrained only when
// configured; otherwise negotiation with the source settles them.
Result<ElementRef> raw_caps_filter(const StreamConfig& config) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION,
                                      static_cast<gint>(config.fps), 1, nullptr);
  if (config.width) gst_caps_set_simple(caps, "width", G_TYPE_INT, static_cast<gint>(*config.width), nullptr);
  if (config.height)
    gst_caps_set_simple(caps, "height", G_TYPE_INT, static_cast<gint>(*config.height), nullptr);
  return capture::make_with_properties("capsfilter", {{"caps", capture::CapsValue(caps)}});
}

// Asks for start-code framing with one whole access unit per buffer, so that one appsink sample is
// one complete video frame.
Result<ElementRef> h264_caps_filter() {
  GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                      "alignment", G_TYPE_STRING, "au", nullptr);
  return capture::make_with_properties("capsfilter", {{"caps", capture::CapsValue(caps)}});
}

// Adds `elements` to `pipeline` in order and links each to the next.
Result<> add_and_link(GstElement* pipeline, const std::vector<ElementRef>& elements) {
  // All elements are added before any is linked, because linking needs both ends in the same bin.
  // Adding fails on a duplicate name, so the two appsinks are named differently. After a failure,
  // the elements already added stay in the pipeline, which the caller then discards.
  for (const auto& e : elements) {
    if (!gst_bin_add(GST_BIN(pipeline), e.get()))
      return fail("Failed to add element '{}' to the pipeline",
                  take_string(gst_object_get_name(GST_OBJECT(e.get()))));
  }
  // Starts at 1 to pair each element with its predecessor, so a list of one element needs no link.
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (!gst_element_link(elements[i - 1].get(), elements[i].get()))
      return fail("Failed to link elements '{}' and '{}'",
                  take_string(gst_object_get_name(GST_OBJECT(elements[i - 1].get()))),
                  take_string(gst_object_get_name(GST_OBJECT(elements[i].get()))));
  }
  return {};
}

using Maker = std::function<Result<ElementRef>()>;

// Runs the makers in order, appending each element to `out`; the first failure ends it.
Result<> append(std::vector<ElementRef>& out, std::initializer_list<Maker> makers) {
  // Makers run lazily, so nothing after a failed one is created. Elements appended before the
  // failure remain in `out`.
  for (const auto& make : makers) {
    auto element = make();
    if (!element) return fail(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return {};
}

}  // namespace

struct EsStreamer::State {
  EncoderInfo encoder_info;
  std::string description;
  ElementRef pipeline;
  ElementRef encoder;
  std::shared_ptr<esstream::SeqCounters> counters;
  std::optional<TimecodeOverlay> overlay;

  SharedChannel<EsEvent> events;
  bool stopped = false;

  // Brings the pipeline down when create() fails before an EsStreamer takes ownership. It must run
  // before the element references are dropped, as GStreamer expects NULL by then.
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

  // The caps filter comes last in this group: videorate and videoscale, upstream of it, adapt the
  // source to the rate and size it demands.
  auto raw = append(video, {
                               [] { return esstreamer::make("videoconvert"); },
                               [] {
                                 // The limit is in nanoseconds, 100 ms in all. Gaps up to that are
                                 // filled with repeated frames, about three at 30 fps; longer ones
                                 // are left as gaps.
                                 return capture::make_with_properties(
                                     "videorate", {{"max-duplication-time", std::uint64_t{100000000}}});
                               },
                               [] { return esstreamer::make("videoscale"); },
                               [&] { return raw_caps_filter(config); },
                           });
  if (!raw) return fail(std::move(raw.error()));
  // Placed after scaling, so the timecode is drawn at the output size, and before the encoder. The
  // overlay object moves into the state to live as long as the pipeline that uses its element.
  if (config.timecode_overlay) {
    auto overlay = TimecodeOverlay::create();
    if (!overlay) return fail(std::move(overlay.error()));
    video.push_back(ElementRef::share(overlay->element()));
    state->overlay = std::move(*overlay);
  }

  auto info =
      encoder::select(config.encoder ? std::optional<std::string_view>(*config.encoder) : std::nullopt);
  if (!info) return fail(std::move(info.error()));
  state->encoder_info = *info;
  // x264 encodes RGB input as 4:4:4, which browsers and TVs cannot decode: the encoder gets 4:2:0.
  auto coded =
      append(video, {
                        [] { return esstreamer::make("videoconvert"); },
                        [&] { return encoder::build_raw_filter(*info); },
                        [&] {
                          return encoder::build(*info, {config.bitrate_kbps, config.fps, kKeyframeSeconds});
                        },
                    });
  if (!coded) return fail(std::move(coded.error()));
  // Must be read right here: the encoder is the last element only until the tail below is
  // appended. request_keyframe() relies on this reference.
  state->encoder = video.back();
  auto tail = append(
      video, {
                 [] {
                   // An interval of -1 repeats the stream's parameter sets before every IDR frame,
                   // so a receiver can begin decoding at any of them.
                   return capture::make_with_properties("h264parse", {{"config-interval", std::int32_t{-1}}});
                 },
                 [] { return h264_caps_filter(); },
                 [] { return esstreamer::build_appsink("video-sink"); },
             });
  if (!tail) return fail(std::move(tail.error()));
  if (auto r = add_and_link(state->pipeline.get(), video); !r) return fail(std::move(r.error()));
  esstreamer::attach_sink(video.back().get(), Track::Video, state->counters, events);
  state->description = fmt::format("{} → {} → es-stream", video_source->description, info->name);

  auto audio_source = capture::build_audio_source(config.audio);
  if (!audio_source) return fail(std::move(audio_source.error()));
  // An empty value inside a successful result means no audio was configured; the video branch then
  // stands alone.
  if (*audio_source) {
    std::vector<ElementRef> audio = std::move((*audio_source)->elements);
    auto branch =
        append(audio, {
                          [] { return esstreamer::make("audioconvert"); },
                          [] { return esstreamer::make("audioresample"); },
                          [] {
                            // At 128 kbit/s a 20 ms frame averages 128000 * 0.02 / 8 = 320 bytes,
                            // and 50 frames leave per second. The audio type and frame size are
                            // enum properties, hence given as text.
                            return capture::make_with_properties(
                                "opusenc", {{"bitrate", std::int32_t{128000}},
                                            {"audio-type", capture::FromText{"restricted-lowdelay"}},
                                            {"frame-size", capture::FromText{"20"}}});
                          },
                          [] { return esstreamer::build_appsink("audio-sink"); },
                      });
    if (!branch) return fail(std::move(branch.error()));
    if (auto r = add_and_link(state->pipeline.get(), audio); !r) return fail(std::move(r.error()));
    esstreamer::attach_sink(audio.back().get(), Track::Audio, state->counters, events);
    state->description += fmt::format(" (+ {} → opus)", (*audio_source)->description);
  }

  BusRef bus = BusRef::adopt(gst_element_get_bus(state->pipeline.get()));
  // The bus owns this heap copy of the channel handle and deletes it with the handler. It is set
  // before any state change, so errors during startup reach the channel.
  gst_bus_set_sync_handler(bus.get(), on_bus_message, new SharedChannel<EsEvent>(events),
                           [](gpointer data) { delete static_cast<SharedChannel<EsEvent>*>(data); });

  return Created<EsStreamer, EsEvent>{std::unique_ptr<EsStreamer>(new EsStreamer(std::move(state))),
                                      std::move(receiver)};
}

EsStreamer::EsStreamer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Runs stop() even after an explicit one, so stop() has to remain repeatable.
EsStreamer::~EsStreamer() { stop(); }

// The state change comes first because it waits for the streaming threads; the last frames can
// still be sent before the channel closes. It must not be called from one of those threads.
void EsStreamer::stop() {
  gst_element_set_state(state_->pipeline.get(), GST_STATE_NULL);
  state_->events->close();
  state_->stopped = true;
}

Result<> EsStreamer::start() {
  // `stopped` is a plain bool, so start() and stop() need to be called from one thread or under
  // the owner's lock.
  if (state_->stopped) return fail("стример es-stream остановлен: для нового потока нужен новый стример");
  // An asynchronous change counts as success here; a failure after that is reported as an Error
  // event.
  if (gst_element_set_state(state_->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("Element failed to change its state");
  LUMORA_DEBUG(kTarget, "es-stream запущен", {"pipeline", state_->description});
  return {};
}

void EsStreamer::request_keyframe() { encoder::request_keyframe(state_->encoder.get()); }

// Control messages draw from the same counters object as the frames, under their own track.
std::uint32_t EsStreamer::next_control_seq() { return state_->counters->next(Track::Control); }

const EncoderInfo& EsStreamer::encoder() const { return state_->encoder_info; }
const std::string& EsStreamer::description() const { return state_->description; }
// The pointer is borrowed and valid only while the streamer exists.
GstElement* EsStreamer::pipeline() const { return state_->pipeline.get(); }

namespace esstreamer {

Result<ElementRef> make(std::string_view factory) { return capture::make(factory); }

// Callbacks replace signals, and `sync` off hands samples over as soon as they are encoded. When 8
// are waiting, the streaming thread blocks rather than dropping one.
Result<ElementRef> build_appsink(std::string_view name) {
  auto sink = capture::make_with_properties(
      "appsink",
      {{"emit-signals", false}, {"sync", false}, {"max-buffers", std::uint32_t{8}}, {"drop", false}});
  if (!sink) return sink;
  // The temporary string supplies the terminating zero that a string_view does not guarantee.
  gst_object_set_name(GST_OBJECT(sink->get()), std::string(name).c_str());
  return sink;
}

// The callbacks struct is copied by GStreamer and may be local. Its zeroed members leave the other
// notifications unused.
void attach_sink(GstElement* appsink, esstream::Track track, std::shared_ptr<esstream::SeqCounters> counters,
                 SharedChannel<EsEvent> events) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks,
                             new SinkContext{track, std::move(counters), std::move(events)},
                             [](gpointer data) { delete static_cast<SinkContext*>(data); });
}

}  // namespace esstreamer
}  // namespace lumora::media
