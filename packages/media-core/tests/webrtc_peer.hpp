#pragma once
// Test-only: a GStreamer webrtcbin receiver that answers the sender's offer, decodes (or only
// counts) what arrives, and asks for key frames the way a browser does (an upstream
// force-key-unit event that its RTP session turns into RTCP PLI), plus the loop that exchanges
// offer, answer and candidates between it and a `Streamer` in one process.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "lumora/core/channel.hpp"
#include "lumora/media/webrtc.hpp"

namespace lumora::media::webrtc::test {

// A small test picture (with a test tone unless `audio` says otherwise) through x264enc.
StreamConfig small_config(AudioSource audio = AudioSource::Test{});

// The first element below `bin`, at any depth, made by `factory`.
GstElement* find_by_factory(GstElement* bin, const char* factory);

struct Candidate {
  std::uint32_t mline = 0;
  std::string text;
};

class Receiver {
 public:
  // `decode`: H.264 through avdec_h264 and Opus through opusdec; otherwise RTP is only counted.
  explicit Receiver(bool decode = true);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool start();
  // Applies the offer and answers it; the answer arrives on `answers()`.
  void set_offer(const std::string& sdp);
  void add_ice_candidate(std::uint32_t mline, const std::string& candidate);
  void request_keyframe();

  SharedChannel<std::string>& answers() { return answers_; }
  SharedChannel<Candidate>& candidates() { return candidates_; }
  std::uint64_t video_frames() const { return video_frames_->load(); }
  std::uint64_t audio_frames() const { return audio_frames_->load(); }
  std::vector<std::string> encodings() const;

  struct Shared;

 private:
  ElementRef pipeline_;
  GstElement* webrtc_ = nullptr;
  bool decode_;
  SharedChannel<std::string> answers_ = make_channel<std::string>();
  SharedChannel<Candidate> candidates_ = make_channel<Candidate>();
  std::shared_ptr<std::atomic<std::uint64_t>> video_frames_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> audio_frames_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Shared> shared_;
};

// Moves events between the two for `duration`, or until `done` returns true. Returns the first
// error the sender reported or the answer could not be applied with, empty when none.
std::string exchange(Streamer& sender, StreamEvents& events, Receiver& receiver,
                     std::chrono::milliseconds duration, const std::function<bool()>& done);

}  // namespace lumora::media::webrtc::test
