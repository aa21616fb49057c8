#pragma once
// Test-only WebRTC peers for the congestion-control element: a sender (test picture → x264 →
// webrtcbin with "rtpgccbwe" as its auxiliary sender, the estimate driving the encoder) and a
// receiver (webrtcbin that answers and sends transport-wide feedback), joined by line-based
// signaling over a stream socket, and a shaped link that puts the receiver into a network
// namespace of its own behind a tc tbf limit.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumora/testing/process.hpp"

namespace lumora::media::gcc::peer {

// One line per message: "sdp <type> <base64>" or "ice <mline> <candidate>".
class Signaling {
 public:
  // Takes the connected socket.
  explicit Signaling(int fd);
  ~Signaling();
  Signaling(const Signaling&) = delete;
  Signaling& operator=(const Signaling&) = delete;

  // Starts reading; `on_line` runs on the reader thread, `on_closed` once at end of stream.
  void start(std::function<void(const std::string&)> on_line, std::function<void()> on_closed = {});
  void send(const std::string& line);
  // Ends the connection and waits for the reader; call it before what `on_line` uses goes away.
  void stop();

  static std::string encode_sdp(const std::string& type, const std::string& sdp);
  static bool decode_sdp(const std::string& line, std::string& type, std::string& sdp);

 private:
  int fd_;
  std::mutex write_mutex_;
  std::thread reader_;
};

// Listens on a Unix socket path (which works across network namespaces) and accepts one peer.
int listen_unix(const std::filesystem::path& path);
std::optional<int> accept_one(int listen_fd, std::chrono::milliseconds timeout);
std::optional<int> connect_unix(const std::filesystem::path& path, std::chrono::milliseconds timeout);

struct SenderOptions {
  int width = 320;
  int height = 240;
  int fps = 30;
  guint min_bitrate = 300'000;
  guint max_bitrate = 6'000'000;
  guint start_bitrate = 1'000'000;
};

struct EstimateSample {
  double t;  // seconds since the sender was built
  guint estimate;
};

struct FeedbackSample {
  double t;
  bool lost;
  double one_way_ms;  // receiver's arrival minus the RTP session's send time; offset unknown
};

class Sender {
 public:
  Sender(SenderOptions options, Signaling& signaling);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool start();
  void stop();
  void on_signaling(const std::string& line);

  bool aux_sender_requested() const { return aux_requested_.load(); }
  int feedback_events() const { return feedback_events_.load(); }
  guint estimate() const;
  guint encoder_kbps() const;
  std::uint64_t encoded_bytes() const { return encoded_bytes_.load(); }
  std::string connection_state() const;
  std::vector<EstimateSample> estimates() const;
  std::vector<FeedbackSample> take_feedback();
  double seconds() const;

 private:
  static GstElement* on_request_aux_sender(GstElement* webrtc, GObject* transport, gpointer self);
  static void on_estimate(GObject* element, GParamSpec*, gpointer self);
  static GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_encoded(GstPad*, GstPadProbeInfo* info, gpointer self);

  SenderOptions options_;
  Signaling& signaling_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* encoder_ = nullptr;
  GstElement* aux_ = nullptr;
  std::atomic<bool> aux_requested_{false};
  std::atomic<int> feedback_events_{0};
  std::atomic<std::uint64_t> encoded_bytes_{0};
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::vector<EstimateSample> estimates_;
  std::vector<FeedbackSample> feedback_;
};

class Receiver {
 public:
  explicit Receiver(Signaling& signaling);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool start();
  void on_signaling(const std::string& line);

 private:
  static void on_pad_added(GstElement*, GstPad* pad, gpointer self);

  Signaling& signaling_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
};

// Moves lt1 of the namespace made by scripts/in-netns into a child namespace where the
// receiver runs on 10.77.0.2; lt0 (10.77.0.1) stays here and carries the tbf limit, so that
// everything the sender sends crosses the limit.
class ShapedLink {
 public:
  // Starts `receiver` (the receiver program) with the socket path as its argument.
  ShapedLink(const std::filesystem::path& receiver, const std::filesystem::path& socket);
  bool ok() const { return ok_; }
  // tc tbf rate in kbit/s on lt0; the first call adds the qdisc, later ones change it.
  bool set_rate_kbps(int kbps);
  lumora::testing::Process& receiver() { return *receiver_; }

 private:
  std::optional<lumora::testing::Process> receiver_;
  bool shaped_ = false;
  bool ok_ = false;
};

}  // namespace lumora::media::gcc::peer
