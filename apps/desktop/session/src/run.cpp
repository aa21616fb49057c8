/*
 * Drives one session from the signaling connection to the final `Stopped` event. After connecting
 * and registering, a single coroutine takes commands, outgoing texts, signaling messages, stream
 * events and ticks one at a time and passes them to `Runtime`, so its handlers do not overlap. All
 * sources share one wake-up, and the loop sleeps only when a full pass finds nothing. Once the
 * loop ends, the runtime is shut down before the goodbye is sent and the socket closed.
 */
#include "run.hpp"

#include "lumora/core/async_channel.hpp"
#include "lumora/core/log.hpp"
#include "lumora/session/portal_token.hpp"
#include "runtime.hpp"
#include "signaling/signaling_client.hpp"
#include "ticker.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kRunTarget = "lumora_session";

// Attaches the loop's wake-up to a stream's receiver while it can still deliver something; a
// drained one stays quiet, so a closed source never keeps the loop busy.
template <class T>
void watch(Receiver<T>* receiver, const std::shared_ptr<Notify>& wake) {
  if (receiver && !receiver->drained()) receiver->set_waker(wake);
}

// Hands over at most one item and tells whether there was one; a stream that does not exist counts
// as having nothing.
template <class T, class F>
bool serve(Receiver<T>* receiver, F&& handler) {
  if (!receiver) return false;
  auto item = receiver->try_recv();
  if (!item) return false;
  std::forward<F>(handler)(std::move(*item));
  return true;
}

}  // namespace

asio::awaitable<void> run(RunParams p) {
  auto executor = co_await asio::this_coro::executor;
  const Timings timings = p.options.timings;
  auto commands = p.commands;
  // Raced against the stop: the connection and each handler, which may wait long.
  auto stopping = p.stop ? p.stop : std::make_shared<StopSignal>(executor);
  Runtime rt(Runtime::Init{
      .config = p.config,
      .url = p.url,
      .status = p.status,
      .events = p.events,
      .media = p.options.media ? p.options.media : media_engine(),
      .tv = p.options.make_tv ? p.options.make_tv(p.config.tv_keystore) : tv::no_tv(),
      .hello_sender = p.hello_sender,
      .restore_tokens = {portal_token::load(false), portal_token::load(true)},
      .stop_signal = stopping,
  });

  // Two layers of result: nothing at all means the stop came first, while a value may still hold a
  // connect error.
  auto connected = co_await stopping->race(
      connect(p.url, p.fingerprint,
              ConnectOptions{.timeout = timings.connect, .roots_pem = p.options.public_roots_pem}));
  if (!connected) {
    rt.status([](Status& s) { s.signaling = "stopped"; });
    rt.emit(event::Stopped{});
    co_return;
  }
  auto& socket = *connected;
  if (!socket) {
    rt.fail(fmt::format("signaling connect {}: {}", p.url, socket.error().to_string()));
    rt.emit(event::Stopped{});
    co_return;
  }
  rt.status([](Status& s) { s.signaling = "connected"; });
  rt.emit(event::Signaling{"connected"});

  auto wake = std::make_shared<Notify>(executor);
  auto items = (*socket)->start_reader();
  items->set_waker(wake);
  commands->set_waker(wake);
  rt.outgoing()->set_waker(wake);

  protocol::RegisterPayload hello{
      .role = protocol::Role::pc, .device_id = Uuid::new_v4(), .device_name = rt.config().device_name};
  if (const auto* server = std::get_if<ServerMode>(&rt.config().mode)) hello.room = server->room;
  rt.send(std::move(hello));

  Ticker ticker(executor, timings.tick, wake);
  bool stop = false;
  bool lost = false;
  bool ended = false;
  // The sources in the order of a turn that starts at the first; each turn starts one further on.
  enum Source { kCommands, kOutgoing, kSignaling, kStream, kEs, kEsTransport, kTick, kSources };
  int first = 0;
  while (!stop && !ended && !stopping->requested()) {
    // Done again each turn because a handler may have opened or replaced a stream since the last
    // one.
    watch(rt.webrtc_events(), wake);
    watch(rt.es_events(), wake);
    watch(rt.es_transport_events(), wake);
    bool served = false;
    const int start = first;
    // Rotating the start keeps a busy source from starving the rest. A turn starting at 2 asks
    // kSignaling first, goes on to kTick, then wraps round to kCommands and kOutgoing.
    first = (first + 1) % kSources;
    for (int step = 0; step < kSources && !served && !ended; ++step) {
      switch ((start + step) % kSources) {
        case kCommands:
          if (auto command = commands->try_recv()) {
            served = true;
            // A race that yields nothing was won by the stop request, so it counts as a command to
            // stop.
            stop = (co_await stopping->race(rt.on_command(std::move(*command)))).value_or(true);
          }
          break;
        case kOutgoing:
          if (auto text = rt.outgoing()->try_recv()) {
            served = true;
            // Once the connection is lost the reader's report follows; the texts left are dropped.
            if (lost) break;
            auto written = co_await (*socket)->write_text(std::move(*text));
            // A lost connection is not reported here: the loop keeps running so that the reader's
            // own item can say how it ended. Other write errors end the session at once.
            if (!written && written.error().to_string() == kConnectionLost) {
              lost = true;
            } else if (!written) {
              rt.fail(fmt::format("signaling send: {}", written.error().to_string()));
              ended = true;
            }
          }
          break;
        case kSignaling:
          if (auto item = items->try_recv()) {
            served = true;
            if (auto* text = std::get_if<SocketText>(&*item)) {
              auto message = protocol::Message::from_json(text->text);
              // A message that cannot be parsed is logged and skipped; the connection stays up.
              if (!message) {
                LUMORA_WARN(kRunTarget, "bad message from signaling", {"error", message.error().to_string()});
                break;
              }
              // The result can be dropped, since the loop condition checks for a stop request
              // itself.
              co_await stopping->race(rt.on_message(std::move(*message)));
              break;
            }
            if (auto* failed = std::get_if<SocketFailed>(&*item)) {
              rt.fail(fmt::format("signaling: {}", failed->message));
            } else {
              rt.status([](Status& s) { s.signaling = "closed"; });
              rt.emit(event::Signaling{"closed"});
            }
            // Failed or closed, the reader's item is its last word, so both cases leave the loop.
            ended = true;
          }
          break;
        case kStream:
          served = serve(rt.webrtc_events(), [&](auto e) { rt.on_stream_event(std::move(e)); });
          break;
        case kEs:
          served = serve(rt.es_events(), [&](auto e) { rt.on_es_event(std::move(e)); });
          break;
        case kEsTransport:
          served = serve(rt.es_transport_events(), [&](auto e) { rt.on_es_transport_event(std::move(e)); });
          break;
        case kTick:
          if (ticker.take()) {
            served = true;
            rt.tick();
          }
          break;
      }
    }
    // After a served item more may be queued, so the next turn starts without waiting; `stop` and
    // `ended` are left to the loop condition.
    if (served || stop || ended) continue;
    if (!co_await wake->wait()) break;
  }

  // Shutting down comes first, while the socket is still open. The goodbye is then written
  // directly, because the loop that emptied the outgoing channel no longer runs; its result is
  // ignored as the peer may already be gone.
  co_await rt.shut_down();
  auto goodbye = protocol::Message::create(protocol::SessionStopPayload{.reason = "pc-stopped"});
  (void)co_await (*socket)->write_text(goodbye.to_json());
  co_await (*socket)->close(timings.close);
  rt.outgoing()->close();
  rt.status([](Status& s) { s.signaling = "stopped"; });
  rt.emit(event::Stopped{});
}

}  // namespace lumora::session
