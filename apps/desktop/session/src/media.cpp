/*
 * Puts the media library's streamers behind the session's interfaces: `Engine` creates a streamer,
 * wraps it in an adapter that owns it and forwards calls, and hands its events back alongside. Two
 * operations wait for a reply, the portal negotiation and the WebRTC answer. Both suspend in
 * `wait_async` and turn a cancelled wait into an `operation_aborted` exception, so that a stop is
 * not mistaken for an ordinary failed result.
 */
#include "lumora/session/media.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lumora/core/async_oneshot.hpp"

namespace lumora::session {
namespace {

class EngineWebrtc final : public WebrtcSender {
 public:
  explicit EngineWebrtc(std::unique_ptr<media::webrtc::Streamer> s) : s_(std::move(s)) {}
  Result<> start() override { return s_->start(); }
  void stop() override { s_->stop(); }
  boost::asio::awaitable<Result<>> set_remote_answer(std::string sdp) override {
    co_return co_await apply_answer(*s_, std::move(sdp));
  }
  void add_ice_candidate(std::uint32_t mline, const std::string& candidate) override {
    s_->add_ice_candidate(mline, candidate);
  }
  void request_keyframe() override { s_->request_keyframe(); }
  void set_bitrate_kbps(std::uint32_t kbps) override { s_->set_bitrate_kbps(kbps); }
  bool uses_gcc() const override { return s_->uses_gcc(); }
  media::StreamStats stats() override { return s_->stats(); }
  const media::EncoderInfo& encoder() const override { return s_->encoder_info(); }
  const std::string& description() const override { return s_->description(); }

 private:
  std::unique_ptr<media::webrtc::Streamer> s_;
};

class EngineEs final : public EsSender {
 public:
  explicit EngineEs(std::unique_ptr<media::EsStreamer> s) : s_(std::move(s)) {}
  Result<> start() override { return s_->start(); }
  void stop() override { s_->stop(); }
  void request_keyframe() override { s_->request_keyframe(); }
  std::uint32_t next_control_seq() override { return s_->next_control_seq(); }
  void set_frame_sink(media::EsFrameSink sink) override { s_->set_frame_sink(std::move(sink)); }
  const media::EncoderInfo& encoder() const override { return s_->encoder(); }
  const std::string& description() const override { return s_->description(); }

 private:
  std::unique_ptr<media::EsStreamer> s_;
};

class Engine final : public MediaBackend {
 public:
  Result<WebrtcCreated> create_webrtc(const media::StreamConfig& config) override {
    auto created = media::webrtc::Streamer::create(config);
    if (!created) return unexpected(std::move(created.error()));
    // Only the sender is wrapped; the events leave beside it, so the caller reads them without
    // going through the adapter.
    return WebrtcCreated{std::make_unique<EngineWebrtc>(std::move(created->sender)),
                         std::move(created->events)};
  }
  Result<EsCreated> create_es(const media::StreamConfig& config) override {
    auto created = media::EsStreamer::create(config);
    if (!created) return unexpected(std::move(created.error()));
    return EsCreated{std::make_unique<EngineEs>(std::move(created->sender)), std::move(created->events)};
  }
  bool needs_portal(const media::CaptureSource& source) const override { return source.needs_portal(); }
  boost::asio::awaitable<Result<media::portal::PortalCapture>> negotiate_portal(
      bool window, bool show_cursor, std::optional<std::string> restore_token) override {
    // The answer comes on the portal's own thread; the one-shot brings it back to this coroutine
    // without blocking a worker of the pool while the dialog is open. A cancelled wait (the
    // session stops) gives the negotiation up too, so the dialog closes and nothing is captured.
    auto done = std::make_shared<OneShot<Result<media::portal::PortalCapture>>>();
    media::portal::Cancellation cancel;
    // The callback holds its own share of `done`, so an answer that arrives after this coroutine
    // has ended still has somewhere to go.
    media::portal::negotiate_async(
        window, show_cursor, std::move(restore_token), cancel,
        [done](Result<media::portal::PortalCapture> result) { done->set(std::move(result)); });
    (void)co_await wait_async(*done);
    auto result = done->take();
    // The cancellation state, not the outcome of the wait, tells whether the session is stopping.
    // It is checked before the result, so a capture granted at the moment of a stop is dropped
    // rather than returned.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      cancel.cancel();
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // There are two layers here: an empty `result` means that no answer was there to take, while
    // an error the negotiation did report lies inside and is passed on as it came.
    if (!result) co_return fail("портал не ответил");
    co_return std::move(*result);
  }
};

}  // namespace

// `streamer` is used only before the wait, but the coroutine starts lazily, so the reference must
// still be valid when it is first awaited. A description refused at once returns its error without
// waiting.
boost::asio::awaitable<Result<>> apply_answer(media::webrtc::Streamer& streamer, std::string sdp) {
  using Streamer = media::webrtc::Streamer;
  auto outcome = streamer.start_remote_answer(sdp);
  if (!outcome) co_return unexpected(std::move(outcome.error()));
  // The outcome is shared with webrtcbin's promise, so a stop that ends this wait leaves nothing
  // for the late reply to touch but the outcome itself.
  const bool answered = co_await wait_async(**outcome, Streamer::kAnswerWait);
  // False covers both a time-out and a cancelled wait. Only the cancelled one throws; after a
  // time-out `answer_result` makes the result from the outcome as it stands. Once the wait reports
  // an answer, cancellation is no longer looked at, unlike in `negotiate_portal`.
  if (!answered) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return Streamer::answer_result(**outcome);
}

std::shared_ptr<MediaBackend> media_engine() { return std::make_shared<Engine>(); }

}  // namespace lumora::session
