/*
 * Runs both ends of a WebRTC video call and the link between them, to exercise a congestion
 * controller against real feedback. The sender makes the offer once its pipeline plays, the
 * receiver answers, and both trade ICE candidates as text lines over a Unix socket. Transport-wide
 * feedback then reaches the controller inside the sender's webrtcbin, whose estimate sets the
 * encoder bitrate. Callbacks arrive on GStreamer threads and on the signaling reader thread, so
 * recorded samples sit behind a mutex and counters are atomic. Stop the signaling before
 * destroying the peer its callback uses.
 */
#include "gcc_peer.hpp"

#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <utility>

#include "lumora/media/gcc/element.hpp"

namespace lumora::media::gcc::peer {
namespace {

// Goes into the caps of both peers under extmap id 1. The two must agree for the packets to carry
// the sequence numbers that feedback refers to.
constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

std::string sdp_text(GstWebRTCSessionDescription* desc) {
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The description takes over the parsed message, so the caller frees only the description. Returns
// null when the text does not parse.
GstWebRTCSessionDescription* parse_sdp(GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK) return nullptr;
  return gst_webrtc_session_description_new(type, msg);
}

// "ice <mline> <candidate>"
bool parse_ice(const std::string& line, guint& mline, std::string& candidate) {
  // Callers must have checked the "ice " prefix, since substr(4) throws on a shorter line. A
  // candidate contains spaces, so the rest of the line is taken whole: "ice 0 candidate:1 1 UDP"
  // gives mline 0 and "candidate:1 1 UDP".
  std::istringstream in(line.substr(4));
  if (!(in >> mline)) return false;
  std::getline(in >> std::ws, candidate);
  return !candidate.empty();
}

void send_candidate(GstElement*, guint mline, gchar* candidate, gpointer signaling) {
  static_cast<Signaling*>(signaling)->send("ice " + std::to_string(mline) + " " + candidate);
}

// What a promise callback needs once the offer or answer is ready. It belongs to the promise and
// is deleted with it; the pointers inside are borrowed.
struct OfferContext {
  GstElement* webrtc;
  Signaling* signaling;
};

void delete_context(gpointer data) { delete static_cast<OfferContext*>(data); }

// Sets the description the promise brought as local and sends it to the peer.
void send_local(GstPromise* promise, gpointer data, const char* field) {
  auto* ctx = static_cast<OfferContext*>(data);
  // Stays null when the promise brings no reply or the reply lacks the field; then nothing is set
  // or sent. The field name, "offer" or "answer", also serves as the message type on the wire.
  GstWebRTCSessionDescription* desc = nullptr;
  if (const GstStructure* reply = gst_promise_get_reply(promise))
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (desc) {
    g_signal_emit_by_name(ctx->webrtc, "set-local-description", desc, nullptr);
    ctx->signaling->send(Signaling::encode_sdp(field, sdp_text(desc)));
    gst_webrtc_session_description_free(desc);
  }
  // Drops the reference from creating the promise. The context may be deleted with it, so ctx must
  // not be used after this.
  gst_promise_unref(promise);
}

void on_offer_created(GstPromise* promise, gpointer data) { send_local(promise, data, "offer"); }
void on_answer_created(GstPromise* promise, gpointer data) { send_local(promise, data, "answer"); }

// Fires after the pipeline has started. The offer is made asynchronously, so the work continues in
// on_offer_created.
void on_negotiation_needed(GstElement* webrtc, gpointer signaling) {
  GstPromise* promise = gst_promise_new_with_change_func(
      on_offer_created, new OfferContext{webrtc, static_cast<Signaling*>(signaling)}, delete_context);
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
}

}  // namespace

Signaling::Signaling(int fd) : fd_(fd) {}

Signaling::~Signaling() { stop(); }

void Signaling::stop() {
  // Shutdown wakes a reader blocked in read(), which then sees the end of the stream. Closing
  // comes only after the join, otherwise the reader could use a descriptor number that has been
  // given to something else. The -1 makes a second stop, such as the one from the destructor, do
  // nothing.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Signaling::start(std::function<void(const std::string&)> on_line, std::function<void()> on_closed) {
  reader_ = std::thread([this, on_line = std::move(on_line), on_closed = std::move(on_closed)] {
    // A read can end in the middle of a line or hold several, so the unfinished tail stays here
    // until its newline arrives. A tail still unfinished at the end of the stream is dropped.
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto pos = buffer.find('\n'); pos != std::string::npos; pos = buffer.find('\n')) {
        const std::string line = buffer.substr(0, pos);
        buffer.erase(0, pos + 1);
        on_line(line);
      }
    }
    // Also runs after a read error and after a local stop(), not only when the peer hangs up.
    if (on_closed) on_closed();
  });
}

void Signaling::send(const std::string& line) {
  // Candidates and descriptions are sent from different threads. The lock covers the whole line,
  // so that partial writes of two messages cannot mix.
  std::lock_guard lock(write_mutex_);
  const std::string data = line + "\n";
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. On an error the rest of the line is dropped without a report.
    const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// SDP text spans many lines while the protocol ends a message at a newline; base64 from GLib
// contains none.
std::string Signaling::encode_sdp(const std::string& type, const std::string& sdp) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(sdp.data()), sdp.size());
  std::string out = "sdp " + type + " " + b64;
  g_free(b64);
  return out;
}

bool Signaling::decode_sdp(const std::string& line, std::string& type, std::string& sdp) {
  std::istringstream in(line);
  std::string tag, b64;
  // Returns false for ICE lines and for an empty SDP, which leaves no third word. `type` may have
  // been overwritten even then, so use it only after true.
  if (!(in >> tag >> type >> b64) || tag != "sdp") return false;
  gsize len = 0;
  guchar* raw = g_base64_decode(b64.c_str(), &len);
  sdp.assign(reinterpret_cast<const char*>(raw), len);
  g_free(raw);
  return true;
}

int listen_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed struct and the size less one keep the path NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // An existing file at the path makes bind fail, which returns -1 like the other failures.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<int> accept_one(int listen_fd, std::chrono::milliseconds timeout) {
  pollfd p{listen_fd, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both come back as no connection.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return fd;
}

std::optional<int> connect_unix(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The listener may not exist yet, so attempts repeat every 50 ms until the deadline. Each uses a
  // new socket, because the state of one after a failed connect is unspecified. A timeout of zero
  // makes no attempt.
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

Sender::Sender(SenderOptions options, Signaling& signaling) : options_(options), signaling_(signaling) {
  // Options are in bit/s, x264enc takes kbit/s: 1'000'000 becomes 1000.
  const int kbps = static_cast<int>(options_.start_bitrate / 1000);
  // Snow is noise that compresses badly, which keeps the encoder busy up to its set bitrate. A key
  // frame comes at the latest every ten seconds (300 frames at 30 fps), so the bursts they cause
  // are rare.
  const std::string desc =
      "videotestsrc is-live=true pattern=snow ! video/x-raw,width=" + std::to_string(options_.width) +
      ",height=" + std::to_string(options_.height) + ",framerate=" + std::to_string(options_.fps) +
      "/1 ! videoconvert ! x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=" +
      std::to_string(kbps) + " key-int-max=" + std::to_string(options_.fps * 10) +
      " ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au"
      " ! rtph264pay config-interval=-1 pt=96 mtu=1200 aggregate-mode=none"
      " ! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
      "packetization-mode=(string)1,extmap-1=(string)" +
      kTwccUri + " ! webrtcbin name=webrtc bundle-policy=max-bundle latency=0";
  GError* err = nullptr;
  pipeline_ = gst_parse_launch(desc.c_str(), &err);
  // gst_parse_launch can report an error and still return a pipeline, so only a null pipeline ends
  // the setup. The elements then stay null and start() returns false.
  if (err) {
    g_printerr("sender pipeline: %s\n", err->message);
    g_error_free(err);
  }
  if (!pipeline_) return;
  // Both lookups return a reference of their own, released in the destructor.
  webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "webrtc");
  encoder_ = gst_bin_get_by_name(GST_BIN(pipeline_), "enc");
  GstPad* enc_src = gst_element_get_static_pad(encoder_, "src");
  gst_pad_add_probe(enc_src, GST_PAD_PROBE_TYPE_BUFFER, on_encoded, this, nullptr);
  gst_object_unref(enc_src);
  // Handlers are connected before the pipeline plays, since webrtcbin asks for the auxiliary
  // sender and for negotiation only after that.
  g_signal_connect(webrtc_, "request-aux-sender", G_CALLBACK(on_request_aux_sender), this);
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(send_candidate), &signaling_);
  g_signal_connect(webrtc_, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), &signaling_);
}

Sender::~Sender() {
  // Elements must reach the NULL state before they are disposed of, and this also ends the
  // streaming threads whose probes use this object.
  stop();
  if (encoder_) gst_object_unref(encoder_);
  if (webrtc_) gst_object_unref(webrtc_);
  if (pipeline_) gst_object_unref(pipeline_);
}

bool Sender::start() {
  // A live pipeline reports that it has no preroll, which counts as success here. True does not
  // mean that the peers are connected.
  return pipeline_ && gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void Sender::stop() {
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
}

// Called with each line from the peer. An SDP message other than an answer is ignored, as is an
// answer that does not parse.
void Sender::on_signaling(const std::string& line) {
  std::string type, sdp;
  if (Signaling::decode_sdp(line, type, sdp) && type == "answer") {
    if (GstWebRTCSessionDescription* answer = parse_sdp(GST_WEBRTC_SDP_TYPE_ANSWER, sdp)) {
      g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
      gst_webrtc_session_description_free(answer);
    }
    return;
  }
  guint mline = 0;
  std::string candidate;
  if (line.rfind("ice ", 0) == 0 && parse_ice(line, mline, candidate))
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

GstElement* Sender::on_request_aux_sender(GstElement*, GObject*, gpointer data) {
  auto* self = static_cast<Sender*>(data);
  GstElement* aux = gst_element_factory_make(kElementName, nullptr);
  if (!aux) return nullptr;
  // Set before the notify handler is connected, so the starting value does not show up as an
  // estimate sample.
  g_object_set(aux, "min-bitrate", self->options_.min_bitrate, "max-bitrate", self->options_.max_bitrate,
               "estimated-bitrate", self->options_.start_bitrate, nullptr);
  g_signal_connect(aux, "notify::estimated-bitrate", G_CALLBACK(on_estimate), self);
  GstPad* src = gst_element_get_static_pad(aux, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, self, nullptr);
  gst_object_unref(src);
  // A borrowed pointer, usable only while webrtcbin keeps the element. It is stored before the
  // atomic flag, so a thread that has seen the flag true finds it set.
  self->aux_ = aux;
  self->aux_requested_ = true;
  return aux;
}

void Sender::on_estimate(GObject* element, GParamSpec*, gpointer data) {
  auto* self = static_cast<Sender*>(data);
  guint bps = 0;
  g_object_get(element, "estimated-bitrate", &bps, nullptr);
  // The product's mapping: leave room for the sound, never starve the picture.
  const guint kbps = bps / 1000;
  // The test against 150 keeps the unsigned subtraction from wrapping. An estimate of 1'000'000
  // bit/s gives 850 kbit/s of video; 400'000 would give 250 and is raised to 300.
  const guint video = std::max(kbps > 150 ? kbps - 150 : 0u, 300u);
  g_object_set(self->encoder_, "bitrate", video, nullptr);
  std::lock_guard lock(self->mutex_);
  // Records the raw estimate in bit/s, not the video share given to the encoder.
  self->estimates_.push_back({self->seconds(), bps});
}

// Watches the feedback on its way up to the congestion controller. Every path returns OK, so the
// event travels on unchanged.
GstPadProbeReturn Sender::on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<Sender*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM || !gst_event_has_name(event, "RTPTWCCPackets"))
    return GST_PAD_PROBE_OK;
  ++self->feedback_events_;
  const GValue* packets = gst_structure_get_value(gst_event_get_structure(event), "packets");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!packets || !G_VALUE_HOLDS(packets, g_value_array_get_type())) return GST_PAD_PROBE_OK;
  const auto* arr = static_cast<const GValueArray*>(g_value_get_boxed(packets));
  const double t = self->seconds();
  std::lock_guard lock(self->mutex_);
  for (guint i = 0; arr && i < arr->n_values; ++i) {
    const GstStructure* p = gst_value_get_structure(&arr->values[i]);
    // A packet whose structure has no arrival time keeps NONE and is counted as lost.
    guint64 local = 0, remote = GST_CLOCK_TIME_NONE;
    gboolean lost = FALSE;
    gst_structure_get_uint64(p, "local-ts", &local);
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_boolean(p, "lost", &lost);
    // Times are in nanoseconds and become milliseconds: 30'000'000 more at the receiver is 30.0.
    // The conversion to double comes before the subtraction because the clocks differ, and an
    // unsigned difference would wrap when the remote time is lower.
    const bool arrived = !lost && GST_CLOCK_TIME_IS_VALID(remote);
    self->feedback_.push_back(
        {t, !arrived, arrived ? (static_cast<double>(remote) - static_cast<double>(local)) / 1e6 : 0.0});
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Sender::on_encoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  static_cast<Sender*>(data)->encoded_bytes_ += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  return GST_PAD_PROBE_OK;
}

guint Sender::estimate() const {
  guint bps = 0;
  // Stays 0 until webrtcbin has requested the auxiliary sender.
  if (aux_) g_object_get(aux_, "estimated-bitrate", &bps, nullptr);
  return bps;
}

guint Sender::encoder_kbps() const {
  guint kbps = 0;
  g_object_get(encoder_, "bitrate", &kbps, nullptr);
  return kbps;
}

std::string Sender::connection_state() const {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "connection-state", &state, nullptr);
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE));
  const GEnumValue* v = g_enum_get_value(klass, state);
  // Copies the nick, such as "connected", before the enum class is released.
  std::string out = v ? v->value_nick : "?";
  g_type_class_unref(klass);
  return out;
}

std::vector<EstimateSample> Sender::estimates() const {
  std::lock_guard lock(mutex_);
  return estimates_;
}

std::vector<FeedbackSample> Sender::take_feedback() {
  std::lock_guard lock(mutex_);
  // Swaps in an empty list under the lock, so a sample is handed out once. estimates() instead
  // copies and keeps its history.
  return std::exchange(feedback_, {});
}

double Sender::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

Receiver::Receiver(Signaling& signaling) : signaling_(signaling) {
  pipeline_ = gst_pipeline_new("receiver");
  webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  // Without the webrtcbin plugin the element stays null and start() returns false.
  if (!webrtc_) return;
  // The pipeline takes ownership, so the destructor releases only the pipeline.
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "latency", 0u, nullptr);
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  // A receiver that offers transport-wide feedback, as a browser does.
  const std::string caps_text =
      std::string(
          "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
          "packetization-mode=(string)1,rtcp-fb-transport-cc=(boolean)true,"
          "extmap-1=(string)") +
      kTwccUri;
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // The transceiver must exist before the offer arrives, so that the answer can match its H264
  // caps and accept transport-wide feedback.
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                        &transceiver);
  gst_caps_unref(caps);
  if (transceiver) gst_object_unref(transceiver);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), this);
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(send_candidate), &signaling_);
}

Receiver::~Receiver() {
  if (pipeline_) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
}

bool Receiver::start() {
  return webrtc_ && gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void Receiver::on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* self = static_cast<Receiver*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Discards media as it arrives instead of waiting for the clock. Without async=false, a sink
  // added to a running pipeline would wait for its first buffer to complete the state change.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(self->pipeline_), sink);
  // A new element starts in NULL while the pipeline already runs. It is brought up before linking,
  // because an inactive pad would refuse the data.
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

void Receiver::on_signaling(const std::string& line) {
  std::string type, sdp;
  if (Signaling::decode_sdp(line, type, sdp) && type == "offer") {
    GstWebRTCSessionDescription* offer = parse_sdp(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    if (!offer) return;
    // The remote offer goes in first because the answer is built from it. webrtcbin works through
    // its operations in order, so no wait is needed between them.
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    GstPromise* promise = gst_promise_new_with_change_func(
        on_answer_created, new OfferContext{webrtc_, &signaling_}, delete_context);
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    return;
  }
  guint mline = 0;
  std::string candidate;
  if (line.rfind("ice ", 0) == 0 && parse_ice(line, mline, candidate))
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

ShapedLink::ShapedLink(const std::filesystem::path& receiver, const std::filesystem::path& socket) {
  // The child waits (bounded) until lt1 has been moved into its fresh namespace.
  const std::string script =
      "i=0; while ! ip link show lt1 >/dev/null 2>&1; do i=$((i+1)); [ $i -gt 200 ] && exit 3; sleep 0.05; "
      "done; "
      "ip link set lo up && ip addr add 10.77.0.2/24 dev lt1 && ip link set lt1 up && exec \"$1\" \"$2\"";
  // The second "sh" fills $0, which makes the program $1 and the socket path $2. unshare and exec
  // keep the process id, so the pid found here belongs to the shell and later to the receiver.
  receiver_.emplace(std::vector<std::string>{"unshare", "-n", "--", "sh", "-c", script, "sh",
                                             receiver.string(), socket.string()});
  const std::string pid = std::to_string(receiver_->pid());
  std::error_code ec;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  // Until unshare has taken effect the child still shares this namespace, and moving lt1 by its
  // pid would leave the interface here. The 5 s limit ends before the child gives up after about
  // 10 s.
  const bool moved_out = testing::wait_until(
      [&] {
        std::error_code e;
        const auto theirs = std::filesystem::read_symlink("/proc/" + pid + "/ns/net", e);
        return !e && theirs != own;
      },
      std::chrono::seconds(5));
  ok_ = moved_out && testing::run({"ip", "link", "set", "lt1", "netns", pid}).status == 0;
}

bool ShapedLink::set_rate_kbps(int kbps) {
  // tbf queues up to 100 ms of traffic and then drops, so overload shows first as delay and then
  // as loss.
  const auto r = testing::run({"tc", "qdisc", shaped_ ? "change" : "add", "dev", "lt0", "root", "tbf", "rate",
                               std::to_string(kbps) + "kbit", "burst", "32kbit", "latency", "100ms"});
  // A failed first call leaves this false, so the next call tries to add the qdisc again. Once
  // true it stays true, even if a change fails.
  shaped_ = shaped_ || r.status == 0;
  return r.status == 0;
}

}  // namespace lumora::media::gcc::peer
