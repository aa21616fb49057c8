/*
 * Ends a running es-stream session: its event sources are dropped first, then the streamer is
 * stopped and the end is reported.
 */
#include "lumora/session/runtime.hpp"

namespace lumora::session {

boost::asio::awaitable<void> Runtime::start_es_stream() { co_return; }

void Runtime::on_es_event(media::EsEvent) {}

void Runtime::on_es_control(protocol::Message) {}

void Runtime::on_es_transport_event(EsTransportEvent) {}

boost::asio::awaitable<void> Runtime::stop_es_stream(std::string reason) {
  es_events.reset();
  es_transport_events.reset();
  // Taking the session out first makes a repeated stop harmless: it finds nothing and emits no
  // second `StreamStopped`.
  auto running = std::exchange(es_session, std::nullopt);
  if (!running) co_return;
  running->streamer->stop();
  running.reset();
  status([](Status& s) {
    s.streaming = false;
    s.connection_state = "closed";
  });
  emit(event::StreamStopped{std::move(reason)});
}

}  // namespace lumora::session
