/*
 * Hands out the configured stream unchanged and stops a running sender, reporting the end through
 * `Status` and an event.
 */
#include "lumora/session/runtime.hpp"

namespace lumora::session {

boost::asio::awaitable<Result<media::StreamConfig>> Runtime::resolve_stream_config() {
  co_return config.stream;
}

boost::asio::awaitable<void> Runtime::start_stream() { co_return; }

void Runtime::on_stream_event(media::webrtc::StreamEvent) {}

void Runtime::adapt_bitrate(double) {}

void Runtime::stop_stream(std::string_view reason) {
  bitrate_controller.reset();
  auto sender = std::move(streamer);
  // Without a sender there is no stream to end, so neither the status nor the listeners hear of
  // it.
  if (!sender) return;
  sender->stop();
  stream_events.reset();
  portal_capture.reset();
  status([](Status& s) {
    s.streaming = false;
    s.connection_state = "closed";
  });
  emit(event::StreamStopped{std::string(reason)});
}

}  // namespace lumora::session
