#pragma once
// The sender of the es-stream transport: captures the picture (and the sound, when configured),
// encodes H.264 and Opus in the pipeline "lumora-es", and hands every encoded unit out as a
// numbered `OutgoingFrame` instead of packetising it: to the owner's frame sink, straight from the
// pipeline's streaming threads, or, without one, on the event channel. The pipeline's errors and
// end of stream come out on the event channel; the owner decides what to do about them.

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/core/channel.hpp"
#include "lumora/core/error.hpp"
#include "lumora/media/encoder.hpp"
#include "lumora/media/esstream.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/sender.hpp"
#include "lumora/media/stream_config.hpp"

namespace lumora::media {

// One encoded unit: for video one H.264 access unit in byte-stream form, for audio one Opus packet.
struct OutgoingFrame {
  esstream::Track track = esstream::Track::Video;
  std::uint8_t flags = 0;  // kKeyFrameFlags on a video key frame, else 0
  std::uint32_t seq = 0;   // counted per track from 0
  std::uint64_t pts = 0;   // microseconds; 0 when the buffer had none
  std::vector<std::uint8_t> payload;

  friend bool operator==(const OutgoingFrame&, const OutgoingFrame&) = default;
};

// What the sender reports: reached as `EsEvent::Frame`, `EsEvent::Error` and `EsEvent::Eos`.
struct EsFrameEvent {
  OutgoingFrame frame;
};
struct EsErrorEvent {
  std::string message;  // "<message>: <debug text>"
};
struct EsEosEvent {};

struct EsEvent {
  using Frame = EsFrameEvent;
  using Error = EsErrorEvent;
  using Eos = EsEosEvent;
  std::variant<Frame, Error, Eos> value;
};

// Takes each frame on a streaming thread; must never wait (a bounded queue that drops is what it is
// meant for). True when frames were lost and the stream needs a key frame: the sender asks its
// encoder for one.
using EsFrameSink = std::function<bool(OutgoingFrame)>;

// The owner's end of the sender's events (lumora/media/sender.hpp). Dropping it makes the
// sender's sinks queue nothing more and stop their branch with end of stream.
using EsEvents = Receiver<EsEvent>;

class EsStreamer {
 public:
  // Builds and links the whole pipeline, which stays in the NULL state. On failure nothing is left
  // running and the channel stays silent.
  static Result<Created<EsStreamer, EsEvent>> create(const StreamConfig& config);

  EsStreamer(const EsStreamer&) = delete;
  EsStreamer& operator=(const EsStreamer&) = delete;
  // stop(), then releases everything.
  ~EsStreamer();

  // Where the frames go from now on instead of the event channel; set it before `start`.
  void set_frame_sink(EsFrameSink sink);
  // Sets the pipeline to PLAYING. Once stopped, a sender does not start again.
  Result<> start();
  // Sets the pipeline to NULL and closes the event channel; may be called more than once.
  void stop();
  // Asks the encoder for a key frame as soon as possible.
  void request_keyframe();
  // The next number of the control track, for the owner's own control frames; the first is 0.
  std::uint32_t next_control_seq();

  const EncoderInfo& encoder() const;
  // "<video source> → <encoder> → es-stream", plus " (+ <audio source> → opus)" with sound.
  const std::string& description() const;
  GstElement* pipeline() const;

 private:
  struct State;
  explicit EsStreamer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace esstreamer {

// An element without properties; fails with "элемент {} недоступен: {} (см. docs/BUILD.md)".
Result<ElementRef> make(std::string_view factory);

// An appsink that neither syncs to the clock nor drops, holding at most 8 samples, named `name`.
Result<ElementRef> build_appsink(std::string_view name);

// Where a sender's frames go: its owner's sink once one is set, the event channel until then.
class FrameRoute;

// Makes every sample of `appsink` an `EsEvent::Frame` of `track`, numbered from `counters`. The
// callback stops the branch (end of stream) once the channel is closed.
void attach_sink(GstElement* appsink, esstream::Track track, std::shared_ptr<esstream::SeqCounters> counters,
                 SharedChannel<EsEvent> events);
// The same, to `route`'s sink when it has one; a sink asking for a key frame gets one from
// `encoder` (which may be null).
void attach_sink(GstElement* appsink, esstream::Track track, std::shared_ptr<esstream::SeqCounters> counters,
                 SharedChannel<EsEvent> events, std::shared_ptr<FrameRoute> route, GstElement* encoder);

}  // namespace esstreamer
}  // namespace lumora::media
