#pragma once
// The WebRTC sender: one pipeline "lumora" that captures, encodes H.264 (and Opus), packetises
// RTP and hands it to one webrtcbin, which negotiates with one receiver. What it learns while it
// runs (its offer, its ICE candidates, the connection state, errors, end of stream) goes out as
// `StreamEvent`s; the answer and the remote candidates come in through its methods.
//
// Also the hooks that shape how the media leaves the machine: congestion control through
// "rtpgccbwe", running-time restamping, the audio send-cadence probe, RTCP synchronisation to the
// capture time and, in "cinema" mode, a longer retransmission history.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lumora/core/channel.hpp"
#include "lumora/core/clock.hpp"
#include "lumora/core/error.hpp"
#include "lumora/core/oneshot.hpp"
#include "lumora/media/encoder.hpp"
#include "lumora/media/gcc/units.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/overlay.hpp"
#include "lumora/media/sender.hpp"
#include "lumora/media/stats.hpp"
#include "lumora/media/stream_config.hpp"

namespace lumora::media::webrtc {

inline constexpr std::uint32_t kVideoPayloadType = 96;
inline constexpr std::uint32_t kAudioPayloadType = 111;
inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::uint32_t kPlayoutDelayExtensionId = 2;
inline constexpr std::uint32_t kCinemaMinDelayMs = 1500;
inline constexpr std::uint32_t kCinemaMaxDelayMs = 2500;

// ---- Events ------------------------------------------------------------------------------------

struct OfferEvent {
  std::string sdp;
  friend bool operator==(const OfferEvent&, const OfferEvent&) = default;
};
struct IceCandidateEvent {
  std::uint32_t mline = 0;
  std::string candidate;
  friend bool operator==(const IceCandidateEvent&, const IceCandidateEvent&) = default;
};
// "new", "connecting", "connected", "disconnected", "failed" or "closed".
struct ConnectionStateEvent {
  std::string state;
  friend bool operator==(const ConnectionStateEvent&, const ConnectionStateEvent&) = default;
};
struct ErrorEvent {
  std::string text;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};
struct EosEvent {
  friend bool operator==(const EosEvent&, const EosEvent&) = default;
};

struct StreamEvent {
  using Offer = OfferEvent;
  using IceCandidate = IceCandidateEvent;
  using ConnectionState = ConnectionStateEvent;
  using Error = ErrorEvent;
  using Eos = EosEvent;

  std::variant<Offer, IceCandidate, ConnectionState, Error, Eos> value;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// The owner's end of a sender's events (lumora/media/sender.hpp).
using StreamEvents = Receiver<StreamEvent>;

// ---- The sender --------------------------------------------------------------------------------

class Streamer {
 public:
  // Builds and links everything; the pipeline stays in NULL and no thread runs yet.
  static Result<Created<Streamer, StreamEvent>> create(const StreamConfig& config);

  ~Streamer();  // stop()
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Starts the bus thread, then sets the pipeline to PLAYING. Only once per sender: a second call,
  // also after `stop`, is refused.
  Result<> start();
  // Stops the bus thread and the pipeline, then closes the event channel; never fails, may be
  // called more than once.
  void stop();

  // What webrtcbin reports once it has applied an answer, or tried to; set on its thread.
  using AnswerOutcome = std::shared_ptr<OneShot<Result<>>>;
  // How long the owner waits for that outcome.
  static constexpr std::chrono::seconds kAnswerWait{5};

  // Applies the receiver's answer; waits at most `kAnswerWait` for webrtcbin.
  Result<> set_remote_answer(const std::string& sdp);
  // The same without the wait, for an owner that awaits the outcome instead of holding its thread:
  // an answer that does not parse fails at once; otherwise wait for the outcome at most
  // `kAnswerWait`, then hand it to `answer_result`.
  Result<AnswerOutcome> start_remote_answer(const std::string& sdp);
  // The answer's result once the wait for `outcome` has ended, whether it was set or not.
  static Result<> answer_result(OneShot<Result<>>& outcome);
  // An empty candidate is ignored.
  void add_ice_candidate(std::uint32_t mline, const std::string& candidate);
  void request_keyframe();
  void set_bitrate_kbps(std::uint32_t kbps);
  // True once webrtcbin has taken "rtpgccbwe" as its auxiliary sender: the estimate then drives
  // the encoder.
  bool uses_gcc() const { return shared_->gcc.load(); }
  StreamStats stats();

  const EncoderInfo& encoder_info() const { return encoder_info_; }
  const std::string& description() const { return description_; }
  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* webrtcbin() const { return webrtc_.get(); }
  GstElement* encoder() const { return encoder_.get(); }

  // What webrtcbin's handlers and the bus thread share with the sender; released through the
  // handlers' destroy notifications, so it outlives every callback.
  struct Shared {
    SharedChannel<StreamEvent> events;
    std::atomic<bool> gcc{false};
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> keyframes_requested{0};
    std::mutex state_mutex;
    std::string connection_state = "new";
  };

 private:
  Streamer() = default;

  EncoderInfo encoder_info_;
  std::string description_;
  std::shared_ptr<EncodedCounter> counter_;
  std::unique_ptr<StatsSampler> sampler_;
  ElementRef pipeline_;
  ElementRef webrtc_;
  ElementRef encoder_;
  std::shared_ptr<Shared> shared_;
  std::optional<TimecodeOverlay> overlay_;
  std::thread bus_thread_;
  bool started_ = false;
};

// An element with no properties; fails with "элемент {factory} недоступен: {reason}".
Result<ElementRef> make(std::string_view factory);

// The SDP as the log shows it: the ICE password of each "a=ice-pwd:" line replaced by "***".
std::string redact_sdp(std::string_view sdp);

// Sets "msid" on the webrtcbin pad that `element`'s "src" pad is linked to, when that pad has it.
void set_peer_msid(GstElement* element, const std::string& msid);

// ---- Timing and congestion-control hooks -------------------------------------------------------

inline constexpr std::uint32_t kCinemaRtxHistoryMs = 2500;

// The start values of "rtpgccbwe" for a target bitrate (at most what its 32-bit properties carry).
struct GccBitrates {
  gcc::DataRate min;
  gcc::DataRate max;
  gcc::DataRate estimated;
  friend bool operator==(const GccBitrates&, const GccBitrates&) = default;
};
GccBitrates gcc_bitrates(gcc::DataRate target);

// The encoder bitrate for an estimate of the link: what is left after the audio's allowance,
// never below the lowest video rate.
std::uint32_t video_kbps_for_estimate(std::uint32_t estimate_bps);

// What the "request-aux-sender" handler works with.
struct AuxSenderState {
  EncoderInfo encoder_info;
  ElementRef encoder;
  std::shared_ptr<std::atomic<bool>> gcc;
  gcc::DataRate target;
};

// The handler's body: a configured "rtpgccbwe" whose estimate drives the encoder (floating
// reference, as webrtcbin expects), or null when the element cannot be created. Sets the flag.
GstElement* make_aux_sender(const AuxSenderState& state);

// Connects make_aux_sender to webrtcbin's "request-aux-sender".
void connect_aux_sender(GstElement* webrtcbin, AuxSenderState state);

// webrtcbin gets buffers in running time under a plain TIME segment.
void to_running_time(GstElement* element);

// The spread of inter-packet intervals within one window.
struct CadenceSummary {
  std::size_t n = 0;
  double p50 = 0;
  double p90 = 0;
  double max = 0;
};
// `sorted` ascending and not empty.
CadenceSummary summarize_cadence(const std::vector<double>& sorted);

// Logs the spread of buffer intervals on the "src" pad every window of more than 5 s.
void attach_cadence_probe(GstElement* element, const Clock& clock = SystemClock::instance());

// RTCP sender reports carry the capture time, not the send time, so that the receiver can line up
// picture and sound.
void sync_rtcp_to_capture_time(GstElement* webrtcbin);

// Every "rtprtxsend" webrtcbin creates keeps 2500 ms of packets, the receiver's playout margin.
void keep_rtx_history(GstElement* webrtcbin);

}  // namespace lumora::media::webrtc
