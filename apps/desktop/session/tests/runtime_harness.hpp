#pragma once
// A `Runtime` on scripted parts, for the tests of its handlers: scripted senders (WebRTC and
// es-stream) that journal what they are asked, the scripted TV, and helpers that feed signaling
// messages as the run task does and drain what the runtime queued for the socket and reported to
// the shell.
//
//   test::RuntimeHarness h;                      // defaults, signaling at ws://127.0.0.1:8443/ws
//   auto hello = h.feed(test::receiver_hello()); // awaits `on_message` on the shared pool
//   h.sent_types();                              // {"capabilities"}
//   h.events();                                  // {R"({"event":"hello",...})", ...}
//   h.media->journal->take();                    // {"webrtc build", "start"}
//   auto& webrtc = h.running_webrtc();           // a WebRTC stream started on the scripted media
//
// Everything here is read and written between handler calls, never while one runs.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/protocol/json.hpp"
#include "lumora/protocol/message.hpp"
#include "runtime.hpp"
#include "support.hpp"

namespace lumora::session::test {

// The read end of a pipe whose write end a portal capture owns: it tells when that end closes.
struct WatchedFd {
  WatchedFd() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    write_end = fds[1];
  }
  bool closed() const {
    pollfd p{read_end.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }
  OwnedFd read_end;
  int write_end = -1;
};

inline media::portal::PortalCapture capture(int fd, std::optional<std::string> token,
                                            std::uint32_t node = 57) {
  return media::portal::PortalCapture{.source = media::CaptureSource::PipeWire{.node_id = node, .fd = fd},
                                      .size = {640, 360},
                                      .restore_token = std::move(token),
                                      .session = {"/org/freedesktop/portal/desktop/session/1_1/s1"},
                                      .remote_fd = OwnedFd(fd)};
}

// An es-stream sender that journals what it is asked ("es start", "es stop", "es keyframe").
struct ScriptedEs final : EsSender {
  media::EncoderInfo info{.name = "scripted-es-h264", .hardware = false};
  std::string text = "scripted es pipeline";
  SharedChannel<media::EsEvent> events = make_channel<media::EsEvent>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Result<> start_result;
  std::atomic<std::uint32_t> control_seq{0};
  // Where the runtime wants the frames; tests push through it as the pipeline's threads do.
  std::shared_ptr<media::EsFrameSink> sink = std::make_shared<media::EsFrameSink>();

  void set_frame_sink(media::EsFrameSink s) override { *sink = std::move(s); }

  Result<> start() override {
    journal->add("es start");
    return start_result;
  }
  void stop() override {
    journal->add("es stop");
    events->close();
  }
  void request_keyframe() override { journal->add("es keyframe"); }
  std::uint32_t next_control_seq() override { return control_seq++; }
  const media::EncoderInfo& encoder() const override { return info; }
  const std::string& description() const override { return text; }
};

// Builds scripted senders and answers for the desktop portal; each sender writes into the
// backend's journal, after the backend's own "webrtc build" or "es build" line.
struct ScriptedMedia final : MediaBackend {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // The settings of every build, in order.
  std::vector<media::StreamConfig> webrtc_configs, es_configs;
  // Failures of the next builds, one taken per build, front first.
  std::deque<Error> webrtc_failures, es_failures;
  // How the next senders behave.
  Result<> webrtc_start_result, es_start_result, answer_result;
  bool gcc = false;
  // The event channels of the senders made, in order: tests report stream events through them.
  std::vector<SharedChannel<media::webrtc::StreamEvent>> webrtc_events;
  // The WebRTC senders made, in the same order; the runtime owns them.
  std::vector<ScriptedWebrtc*> webrtc_senders;
  std::vector<SharedChannel<media::EsEvent>> es_events;
  // The frame sinks the runtime gave those senders, in the same order.
  std::vector<std::shared_ptr<media::EsFrameSink>> es_sinks;

  Result<WebrtcCreated> create_webrtc(const media::StreamConfig& config) override {
    journal->add("webrtc build");
    webrtc_configs.push_back(config);
    if (!webrtc_failures.empty()) {
      Error error = std::move(webrtc_failures.front());
      webrtc_failures.pop_front();
      return unexpected(std::move(error));
    }
    auto sender = std::make_unique<ScriptedWebrtc>();
    sender->journal = journal;
    sender->start_result = webrtc_start_result;
    sender->answer_result = answer_result;
    sender->gcc = gcc;
    webrtc_events.push_back(sender->events);
    webrtc_senders.push_back(sender.get());
    Receiver<media::webrtc::StreamEvent> events(sender->events);
    return WebrtcCreated{std::move(sender), std::move(events)};
  }

  // The desktop portal: whether screen and window capture need it, and its answers to the next
  // negotiations, one taken per negotiation, front first (none queued: a refusal). Each
  // negotiation journals "portal screen|window cursor=BOOL token=TOKEN|none".
  bool wayland = false;
  std::deque<Result<media::portal::PortalCapture>> portal_results;
  // When set, each negotiation waits here, as for the user's choice in the dialog ("portal
  // cancelled" is journaled when the wait was cancelled).
  std::shared_ptr<Gate> portal_gate;

  bool needs_portal(const media::CaptureSource& source) const override {
    return wayland && (std::holds_alternative<media::CaptureSource::Screen>(source.value) ||
                       std::holds_alternative<media::CaptureSource::Window>(source.value));
  }

  boost::asio::awaitable<Result<media::portal::PortalCapture>> negotiate_portal(
      bool window, bool show_cursor, std::optional<std::string> restore_token) override {
    journal->add(fmt::format("portal {} cursor={} token={}", window ? "window" : "screen", show_cursor,
                             restore_token.value_or("none")));
    if (portal_gate) {
      const bool cancelled = co_await portal_gate->pass();
      if (cancelled) journal->add("portal cancelled");
    }
    if (portal_results.empty()) co_return unexpected(Error("no portal answer scripted"));
    auto result = std::move(portal_results.front());
    portal_results.pop_front();
    co_return result;
  }

  Result<EsCreated> create_es(const media::StreamConfig& config) override {
    journal->add("es build");
    es_configs.push_back(config);
    if (!es_failures.empty()) {
      Error error = std::move(es_failures.front());
      es_failures.pop_front();
      return unexpected(std::move(error));
    }
    auto sender = std::make_unique<ScriptedEs>();
    sender->journal = journal;
    sender->start_result = es_start_result;
    es_events.push_back(sender->events);
    es_sinks.push_back(sender->sink);
    Receiver<media::EsEvent> events(sender->events);
    return EsCreated{std::move(sender), std::move(events)};
  }
};

// A receiver's hello; by default a webOS receiver of H.264 over WebRTC without a frame-rate limit.
inline protocol::HelloPayload receiver_hello(
    std::vector<protocol::Transport> transports = {protocol::Transport::webrtc},
    std::vector<protocol::VideoCodec> codecs = {protocol::VideoCodec::h264},
    std::optional<std::uint64_t> max_fps = std::nullopt) {
  return protocol::HelloPayload{
      .platform = protocol::Platform::webos,
      .os_version = "23",
      .app_version = "1.0",
      .device_name = "Living room",
      .capabilities = {.transports = std::move(transports),
                       .codecs = std::move(codecs),
                       .control = {protocol::ControlCap::volume, protocol::ControlCap::key},
                       .max_fps = max_fps},
  };
}

class RuntimeHarness {
 public:
  struct Options {
    // The defaults, but an es-stream listens on a port the system picks.
    SessionConfig config = [] {
      SessionConfig c = SessionConfig::defaults();
      c.es_stream_port = 0;
      return c;
    }();
    std::string url = "ws://127.0.0.1:8443/ws";
    RestoreTokens restore_tokens;
    EsTransportTimings es_timings;
  };

  RuntimeHarness() : RuntimeHarness(Options{}) {}
  explicit RuntimeHarness(Options options) { rebuild(std::move(options)); }

  // A new runtime on these options, with the same media, status, events and a new scripted TV.
  void rebuild(Options options) {
    rt.reset();
    auto scripted_tv = std::make_unique<ScriptedTv>();
    tv = scripted_tv.get();
    rt = std::make_unique<Runtime>(Runtime::Init{.config = std::move(options.config),
                                                 .url = std::move(options.url),
                                                 .status = status,
                                                 .events = event_channel,
                                                 .media = media,
                                                 .tv = std::move(scripted_tv),
                                                 .restore_tokens = std::move(options.restore_tokens),
                                                 .es_timings = options.es_timings});
  }

  // Hands a message to `on_message` as the run task does and waits for the handler; returns the
  // message (a refusal relates to its id).
  protocol::Message feed(protocol::Body body) {
    auto message = protocol::Message::create(std::move(body));
    feed(message);
    return message;
  }
  void feed(const protocol::Message& message) { block_on(rt->on_message(message)); }
  // The wire text, read as the run task reads it; throws when it is not a message.
  protocol::Message feed_text(std::string_view text) {
    auto message = protocol::Message::from_json(text);
    if (!message) throw std::runtime_error(message.error().to_string());
    feed(*message);
    return std::move(*message);
  }
  // One command of the session handle; true for the stop.
  bool command(Cmd command) { return block_on(rt->on_command(std::move(command))); }

  // The messages queued for the socket since the last look, in order.
  std::vector<protocol::Message> sent() {
    std::vector<protocol::Message> out;
    while (auto text = rt->outgoing()->try_recv()) {
      auto message = protocol::Message::from_json(*text);
      if (!message) throw std::runtime_error("the runtime queued a text that is not a message: " + *text);
      out.push_back(std::move(*message));
    }
    return out;
  }
  // Only their types.
  std::vector<std::string> sent_types() {
    std::vector<std::string> out;
    for (const auto& m : sent()) out.emplace_back(m.message_type());
    return out;
  }
  // The events emitted since the last look, in order, as the shell writes them.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = event_channel->try_recv()) out.push_back(json::to_json(*e));
    return out;
  }
  Status snapshot() const { return status->snapshot(); }

  // A scripted WebRTC stream started as a receiver's hello starts one (Status `streaming`,
  // connection state "new"); what the start journaled and emitted is taken away.
  ScriptedWebrtc& running_webrtc() {
    block_on(rt->start_stream());
    if (!rt->webrtc()) throw std::runtime_error("no scripted stream: " + snapshot().last_error.value_or(""));
    media->journal->take();
    events();
    return *media->webrtc_senders.back();
  }

  std::shared_ptr<SharedStatus> status = std::make_shared<SharedStatus>();
  SharedChannel<SessionEvent> event_channel = make_channel<SessionEvent>();
  std::shared_ptr<ScriptedMedia> media = std::make_shared<ScriptedMedia>();
  ScriptedTv* tv = nullptr;  // owned by `rt`
  std::unique_ptr<Runtime> rt;
};

}  // namespace lumora::session::test
