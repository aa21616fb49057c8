// What the WebRTC sender costs on top of the bare encoding pipeline, and how long a frame takes
// from capture to its first RTP packet. One run: a 1280×720 30 fps test picture through the
// sender into a webrtcbin receiver (in a child process, so that its work is not counted), then
// the same source, converter and encoder settings in a bare gst-launch-1.0 pipeline into
// fakesink. Runs itself inside a private network namespace (ICE needs a non-loopback interface).

#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gcc_peer.hpp"
#include "lumora/core/fd.hpp"
#include "lumora/media/encoder.hpp"
#include "lumora/media/init.hpp"
#include "lumora/media/webrtc.hpp"
#include "webrtc_peer.hpp"

namespace {

using namespace lumora;
using namespace lumora::media;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr std::uint32_t kBitrateKbps = 4000;
// Shared by the sender and the bare pipeline: the sender sleeps this long once connected, and the
// short reference run lasts 3 × 30 = 90 frames. Changing it moves both together.
constexpr auto kWarmUp = 3s;
constexpr auto kMeasure = 15s;
// How far two running times may lie apart and still mean the same frame. In whole nanoseconds:
// 1000000000 / 30 / 2 = 16666666, about 16.7 ms.
constexpr GstClockTime kHalfFrame = GST_SECOND / kFps / 2;

// Adds user and system time. RUSAGE_SELF covers every thread of this process; RUSAGE_CHILDREN
// covers only children that have ended and been waited for, so a child still running adds nothing
// yet.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the vector by value, so sorting leaves the caller's order alone. The index is cut down,
// not interpolated: with 450 samples and q = 0.95, 0.95 × 449 = 426.55 picks element 426. An empty
// vector gives 0, which prints like a real zero.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// A buffer's running time on `pad`: the encoder shifts its segment (and the stamps with it), so
// stamps alone do not match across it.
GstClockTime running_time(GstPad* pad, GstBuffer* buffer) {
  // The pad keeps its latest segment event, so the segment can be read at any buffer. The call
  // hands over a reference, which the EventPtr releases.
  const EventPtr event(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
  if (!event) return GST_CLOCK_TIME_NONE;
  const GstSegment* segment = nullptr;
  // The parsed segment points into the event, so the event has to stay alive until the conversion
  // below is done.
  gst_event_parse_segment(event.get(), &segment);
  // Takes out the segment's offset: with a segment starting at 1000 s, a buffer stamped 1000.5 s
  // has running time 0.5 s, the same as a stamp of 0.5 s in a segment starting at 0.
  return gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
}

// Arrival instants of frames at two pads, matched by running time.
class Latency {
 public:
  // Installs the probe that records departures (`first`) or the one that matches arrivals. The
  // probe keeps a plain pointer to this object, so the object must not go away while buffers still
  // pass the pad.
  void attach(GstElement* element, const char* pad_name, bool first) {
    const auto pad = PadRef::adopt(gst_element_get_static_pad(element, pad_name));
    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      first ? on_first : on_second, this, nullptr);
  }
  void start() {
    std::lock_guard lock(mutex_);
    measuring_ = true;
    // Only the samples are cleared. Frames already noted in `started_` stay, so one that is
    // between the two pads at this moment is still matched and counted.
    samples_.clear();
  }
  // The probes stay installed and go on matching after this; they just stop adding samples.
  std::vector<double> stop() {
    std::lock_guard lock(mutex_);
    measuring_ = false;
    return samples_;
  }

 private:
  // A payloader may push a frame's packets as a list: its first packet stands for it.
  static GstBuffer* first_buffer(GstPadProbeInfo* info) {
    // The probe is registered for both kinds of data, and the info's type tells which union member
    // is valid. An empty list gives null, which both probes let pass unrecorded.
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      return gst_buffer_list_length(list) ? gst_buffer_list_get(list, 0) : nullptr;
    }
    return GST_PAD_PROBE_INFO_BUFFER(info);
  }
  static GstPadProbeReturn on_first(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Latency*>(data);
    // Read before anything else, so that time spent waiting for the mutex is not counted as
    // latency.
    const auto now = Clock::now();
    GstBuffer* buffer = first_buffer(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    const GstClockTime t = running_time(pad, buffer);
    // The two pads may be served by different streaming threads, and start and stop are called
    // from yet another, so the map, the samples and the flag are touched only under the lock.
    std::lock_guard lock(self->mutex_);
    self->started_[t] = now;
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn on_second(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Latency*>(data);
    const auto now = Clock::now();
    GstBuffer* buffer = first_buffer(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    const GstClockTime t = running_time(pad, buffer);
    std::lock_guard lock(self->mutex_);
    // videorate restamps frames on its own grid: the nearest capture within half a frame.
    auto it = self->started_.lower_bound(t);
    // lower_bound gives the first capture at or after t; the one before it may be nearer. With
    // captures at 33.3 and 66.7 ms and t = 40 ms, the distances are 6.7 and 26.7 ms, so 33.3 wins.
    // On a tie the later one is kept.
    if (it != self->started_.begin()) {
      auto before = std::prev(it);
      if (it == self->started_.end() || t - before->first < it->first - t) it = before;
    }
    // The tolerance is added on either side instead of subtracted, because clock times are
    // unsigned and t minus half a frame would wrap around for the first frame.
    if (it == self->started_.end() || it->first + kHalfFrame < t || t + kHalfFrame < it->first) {
      return GST_PAD_PROBE_OK;  // a later packet of a frame already seen
    }
    if (self->measuring_)
      self->samples_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    // Drops the matched capture and all older ones, measuring or not. That keeps the map from
    // growing with frames that never reach the second pad, and it leaves the frame's later packets
    // without a capture near enough, so only the first packet counts.
    self->started_.erase(self->started_.begin(), std::next(it));
    return GST_PAD_PROBE_OK;
  }

  std::mutex mutex_;
  std::map<GstClockTime, Clock::time_point> started_;
  std::vector<double> samples_;
  bool measuring_ = false;
};

// The receiver's side of the socket pair: answers, trickles candidates, counts what arrives.
int run_receiver(int fd) {
  if (!init()) return 1;
  gcc::peer::Signaling signaling(fd);
  webrtc::test::Receiver receiver(false);
  // Two kinds of line arrive: an encoded SDP, taken as the offer, or "ice <mline> <candidate>". In
  // "ice 0 candidate:…" the number starts at index 4 and the space after it is at 5, so substr(4,
  // 1) is "0" and the rest from 6 is the candidate.
  signaling.start([&](const std::string& line) {
    std::string type, sdp;
    if (gcc::peer::Signaling::decode_sdp(line, type, sdp)) {
      receiver.set_offer(sdp);
    } else if (line.rfind("ice ", 0) == 0) {
      const auto space = line.find(' ', 4);
      receiver.add_ice_candidate(static_cast<std::uint32_t>(std::stoul(line.substr(4, space - 4))),
                                 line.substr(space + 1));
    }
  });
  if (!receiver.start()) return 1;
  // A limit of 3 + 15 + 30 = 48 s, longer than the sender's 20 s for connecting plus warm-up and
  // measurement (38 s). In a normal run the parent's SIGTERM ends this process first.
  const auto end = Clock::now() + kWarmUp + kMeasure + 30s;
  while (Clock::now() < end) {
    // The timed receive also paces the loop: at most 20 ms pass before the local candidates are
    // drained and the parent is checked.
    if (auto answer = receiver.answers()->recv_for(20ms))
      signaling.send(gcc::peer::Signaling::encode_sdp("answer", *answer));
    while (auto c = receiver.candidates()->try_recv())
      signaling.send("ice " + std::to_string(c->mline) + " " + c->text);
    // A process whose parent has died is normally handed to process 1, so the receiver does not
    // linger if the benchmark itself is gone.
    if (getppid() == 1) break;
  }
  signaling.stop();
  return 0;
}

struct SenderFigures {
  double cpu_per_frame_ms = 0;
  std::uint64_t frames = 0;
  std::vector<double> capture_to_rtp_ms;
  std::vector<double> encoder_ms;
  std::vector<double> held_ms;   // capture to leaving videorate
  std::vector<double> after_ms;  // leaving the encoder to the first RTP packet
};

// Runs the whole sender side: build, hook up the probes, connect, warm up, measure.
// `encoder_props` is filled before the start, while `out` is written only after a successful
// measurement; false means creating, starting or connecting failed.
bool run_sender(int fd, SenderFigures& out, std::string& encoder_props) {
  StreamConfig config;
  config.video = CaptureSource::Test{};
  config.audio = AudioSource::None{};
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  config.bitrate_kbps = kBitrateKbps;
  // Named explicitly because the reference pipeline also uses x264enc and is given the properties
  // read from this element.
  config.encoder = "x264enc";
  auto built = webrtc::Streamer::create(config);
  if (!built) {
    std::fprintf(stderr, "sender: %s\n", built.error().to_string().c_str());
    return false;
  }
  auto& [sender, events] = *built;

  // The encoder's settings as gst-launch-1.0 takes them: every writable property off its default.
  GObjectClass* klass = G_OBJECT_GET_CLASS(sender->encoder());
  guint n = 0;
  // The array belongs to the caller and is freed here; the specs it points to belong to the class.
  const GMallocPtr<GParamSpec*> specs(g_object_class_list_properties(klass, &n));
  for (guint i = 0; i < n; ++i) {
    GParamSpec* spec = specs.get()[i];
    if (!(spec->flags & G_PARAM_WRITABLE) || g_str_equal(spec->name, "name") ||
        g_str_equal(spec->name, "parent"))
      continue;
    Value value(spec->value_type);
    g_object_get_property(G_OBJECT(sender->encoder()), spec->name, value.get());
    if (!g_param_value_defaults(spec, value.get())) {
      // Serialising can give null for a type with no text form; such a property is left out. Each
      // entry starts with a space, so the result can directly follow the element's name, and the
      // quotes keep a value with spaces as one shell word.
      const GCharPtr text(gst_value_serialize(value.get()));
      if (text) encoder_props += std::string(" ") + spec->name + "=\"" + text.get() + "\"";
    }
  }

  // The probes go on before the start, so they see the stream from its first frame. Each Latency
  // has its own map, so several can watch the same pad without taking each other's entries.
  Latency capture_to_rtp;
  capture_to_rtp.attach(webrtc::test::find_by_factory(sender->pipeline(), "videotestsrc"), "src", true);
  capture_to_rtp.attach(webrtc::test::find_by_factory(sender->pipeline(), "rtph264pay"), "src", false);
  Latency encoding;
  encoding.attach(sender->encoder(), "sink", true);
  encoding.attach(sender->encoder(), "src", false);
  // Where the rest of the latency goes: videorate passes a frame on when the next one arrives,
  // and the parser and payloader follow the encoder.
  Latency held;
  held.attach(webrtc::test::find_by_factory(sender->pipeline(), "videotestsrc"), "src", true);
  held.attach(webrtc::test::find_by_factory(sender->pipeline(), "videorate"), "src", false);
  Latency after;
  after.attach(sender->encoder(), "src", true);
  after.attach(webrtc::test::find_by_factory(sender->pipeline(), "rtph264pay"), "src", false);

  gcc::peer::Signaling signaling(fd);
  SharedChannel<std::string> incoming = make_channel<std::string>();
  // The callback only queues the line; it is decoded and applied to the sender in the connecting
  // loop below, on this thread.
  signaling.start([&](const std::string& line) { incoming->send(line); });
  if (!sender->start()) return false;

  const auto connect_by = Clock::now() + 20s;
  while (Clock::now() < connect_by && sender->stats().connection_state != "connected") {
    // Each turn first sends out the offer and candidates that have come up, then waits up to 10 ms
    // for the receiver's lines, until the state is connected or 20 s have passed.
    while (auto e = events.try_recv()) {
      if (auto* offer = std::get_if<webrtc::OfferEvent>(&e->value)) {
        signaling.send(gcc::peer::Signaling::encode_sdp("offer", offer->sdp));
      }
      if (auto* c = std::get_if<webrtc::IceCandidateEvent>(&e->value); c && !c->candidate.empty()) {
        signaling.send("ice " + std::to_string(c->mline) + " " + c->candidate);
      }
    }
    while (auto line = incoming->recv_for(10ms)) {
      std::string type, sdp;
      if (gcc::peer::Signaling::decode_sdp(*line, type, sdp)) {
        // A refused answer is only reported; the loop goes on, and the check after it decides
        // whether the run failed.
        if (auto ok = sender->set_remote_answer(sdp); !ok)
          std::fprintf(stderr, "answer: %s\n", ok.error().to_string().c_str());
      } else if (line->rfind("ice ", 0) == 0) {
        const auto space = line->find(' ', 4);
        sender->add_ice_candidate(static_cast<std::uint32_t>(std::stoul(line->substr(4, space - 4))),
                                  line->substr(space + 1));
      }
    }
  }
  if (sender->stats().connection_state != "connected") {
    std::fprintf(stderr, "sender: not connected\n");
    return false;
  }
  std::this_thread::sleep_for(kWarmUp);
  const auto frames0 = sender->stats().frames_encoded;
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  // Started after the first CPU reading and stopped after the second, so copying the samples out
  // is not charged to the sender.
  for (Latency* l : {&capture_to_rtp, &encoding, &held, &after}) l->start();
  std::this_thread::sleep_for(kMeasure);
  const double cpu1 = cpu_seconds(RUSAGE_SELF);
  out.frames = sender->stats().frames_encoded - frames0;
  out.capture_to_rtp_ms = capture_to_rtp.stop();
  out.encoder_ms = encoding.stop();
  out.held_ms = held.stop();
  out.after_ms = after.stop();
  // Whole-process time, so the test source, the conversion and the probes are included along with
  // encoding and sending. For example, 2.25 CPU seconds over 450 frames give 5 ms per frame; with
  // no frames the figure is 0 instead of a division by zero.
  out.cpu_per_frame_ms = out.frames ? (cpu1 - cpu0) * 1000.0 / static_cast<double>(out.frames) : 0;
  // Done before the Latency objects go out of scope, since the pad probes point at them.
  sender->stop();
  signaling.stop();
  return true;
}

// CPU seconds of one gst-launch-1.0 run (children's rusage).
double gst_launch_cpu(const std::string& description) {
  const double before = cpu_seconds(RUSAGE_CHILDREN);
  const std::string command = "gst-launch-1.0 -q " + description + " >/dev/null";
  // std::system waits for the shell, so the run's CPU time has reached the children's total by the
  // second reading. A failed run gives -1, which no real difference can be.
  if (std::system(command.c_str()) != 0) return -1;
  return cpu_seconds(RUSAGE_CHILDREN) - before;
}

}  // namespace

int main(int argc, char** argv) {
  // The variable marks a process already inside the namespace. Without it the process is replaced
  // by the script, which gets this program's path as its argument; execl returns only on failure,
  // so the lines after it are the error path.
  if (!std::getenv("LUMORA_IN_NETNS")) {
    execl(LUMORA_IN_NETNS_SCRIPT, LUMORA_IN_NETNS_SCRIPT, argv[0], static_cast<char*>(nullptr));
    std::perror("in-netns");
    return 1;
  }
  (void)argc;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  // Each side's signaling channel takes its end over.
  lumora::OwnedFd sender_end(fds[0]), receiver_end(fds[1]);
  // Forks before GStreamer is initialised, so the child does not inherit a library whose threads
  // stayed behind in the parent; each process calls init() itself.
  const pid_t child = fork();
  if (child == 0) {
    // Each process closes its copy of the other's end; otherwise a side would hold its peer's
    // socket open and not see it close.
    sender_end.reset();
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(run_receiver(receiver_end.release()));
  }
  receiver_end.reset();
  if (!init()) return 1;

  SenderFigures sender;
  std::string props;
  const bool ok = run_sender(sender_end.release(), sender, props);
  kill(child, SIGTERM);
  // Reaping adds the receiver's CPU time to RUSAGE_CHILDREN. It happens here, ahead of the
  // reference runs, so that time is already in their first reading and cancels out.
  waitpid(child, nullptr, 0);
  if (!ok) return 1;

  // The same frames through the bare pipeline. Two runs that differ by the measured frames
  // only: their difference leaves out gst-launch-1.0's start-up and the encoder's warm-up, as
  // the sender's figure does.
  const int frames = kFps * static_cast<int>(kMeasure.count());
  const int warm_up = kFps * static_cast<int>(kWarmUp.count());
  const auto bare = [&](int buffers) {
    // The live source paces the run at the frame rate, as in the sender, while sync=false keeps
    // the sink from waiting on the clock. `props` brings its own leading space.
    return "videotestsrc is-live=true pattern=smpte num-buffers=" + std::to_string(buffers) +
           " ! videoconvert ! videorate max-duplication-time=100000000 ! videoscale ! "
           "video/x-raw,framerate=" +
           std::to_string(kFps) + "/1,width=" + std::to_string(kWidth) +
           ",height=" + std::to_string(kHeight) + " ! videoconvert ! video/x-raw,format=I420 ! x264enc" +
           props + " ! fakesink sync=false";
  };
  const double short_cpu = gst_launch_cpu(bare(warm_up));
  const double long_cpu = gst_launch_cpu(bare(warm_up + frames));
  if (short_cpu < 0 || long_cpu < 0) {
    std::fprintf(stderr, "gst-launch-1.0 failed: %s\n", bare(warm_up).c_str());
    return 1;
  }
  // Divides by the 450 extra frames only: if the runs took 0.6 and 2.4 CPU seconds, the result is
  // 1.8 × 1000 / 450 = 4 ms per frame.
  const double bare_per_frame = (long_cpu - short_cpu) * 1000.0 / frames;

  std::printf("WebRTC sender, %dx%d %d fps test picture, x264enc %u kbit/s, %lld s measured\n", kWidth,
              kHeight, kFps, kBitrateKbps, static_cast<long long>(kMeasure.count()));
  std::printf("reference: gst-launch-1.0 %s\n\n", bare(warm_up + frames).c_str());
  std::printf("| pipeline                 | frames | CPU ms/frame | ratio |\n");
  std::printf("|--------------------------|-------:|-------------:|------:|\n");
  std::printf("| bare (gst-launch-1.0)    | %6d | %12.2f | %5.2f |\n", frames, bare_per_frame, 1.0);
  std::printf("| Streamer → webrtcbin     | %6llu | %12.2f | %5.2f |\n\n",
              static_cast<unsigned long long>(sender.frames), sender.cpu_per_frame_ms,
              sender.cpu_per_frame_ms / bare_per_frame);
  std::printf("| latency (ms)             |    p50 |    p95 | frames |\n");
  std::printf("|--------------------------|-------:|-------:|-------:|\n");
  std::printf("| capture → first RTP      | %6.2f | %6.2f | %6zu |\n",
              quantile(sender.capture_to_rtp_ms, 0.5), quantile(sender.capture_to_rtp_ms, 0.95),
              sender.capture_to_rtp_ms.size());
  const auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("| %-24s | %6.2f | %6.2f | %6zu |\n", what, quantile(v, 0.5), quantile(v, 0.95), v.size());
  };
  row("encoder alone", sender.encoder_ms);
  row("capture to videorate out", sender.held_ms);
  row("encoder out to first RTP", sender.after_ms);
  std::printf("| one frame interval       | %6.2f |        |        |\n", 1000.0 / kFps);
  // Since videorate holds a frame until the next one arrives, one interval plus the encoder's time
  // is the expected ceiling: with an encoder p95 of 8 ms, 33.33 + 8 = 41.33 ms.
  const double bound = 1000.0 / kFps + quantile(sender.encoder_ms, 0.95);
  const double p95 = quantile(sender.capture_to_rtp_ms, 0.95);
  // The verdict is only printed; the exit status is 0 whether the p95 is within the bound or over
  // it.
  std::printf(
      "\ncapture → first RTP p95 %.2f ms, bound (frame interval + encoder p95) %.2f ms: %s by %.2f ms\n", p95,
      bound, p95 <= bound ? "within" : "over", std::abs(p95 - bound));
  return 0;
}
