// The TV operations of the session: connecting an LG TV, starting the receiver application on it,
// and its remote-control commands. They report only through `Status`, events and `fail`, and never
// end the session.
#include "lumora/core/log.hpp"
#include "lumora/session/net.hpp"
#include "runtime.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTvTarget = "lumora_session::tv";

}  // namespace

asio::awaitable<void> Runtime::connect_tv(tv::TvDevice device) {
  auto capabilities = co_await tv_.backend->connect(device);
  // A pairing confirmed after the stop launches nothing.
  co_await end_if_stopped();
  if (!capabilities) {
    std::string message = fmt::format("телевизор {}: {}", device.host, capabilities.error().outermost());
    status([&](Status& s) {
      s.tv.connected = false;
      s.tv.last_error = message;
    });
    fail(std::move(message));
    co_return;
  }
  status([&](Status& s) {
    s.tv = tv::TvStatus{.connected = true, .device = device, .capabilities = *capabilities};
  });
  emit(event::TvConnected{std::move(device), *capabilities});
  co_await launch_receiver();
}

asio::awaitable<void> Runtime::launch_receiver() {
  // Without a TV or a room yet there is nothing to launch: a TV connected before the registration
  // is launched by the registration.
  auto [device, room] = status([](Status& s) {
    std::optional<std::string> code = s.pair_code ? s.pair_code : s.room;
    return std::pair{s.tv.device, std::move(code)};
  });
  if (!device || !room) co_return;
  // A host name costs a lookup that may block; it is made outside the status lock.
  auto local = net::local_ip_for(device->host);
  if (!local) {
    LUMORA_WARN(kTvTarget, "приёмник не запущен: нет локального адреса в сторону телевизора",
                {"host", device->host});
    co_return;
  }
  std::string host = local->to_string();
  auto launched = co_await tv_.backend->launch_receiver(host, tv_.signaling_port, *room, tv_.signaling_tls);
  if (!launched) {
    std::string message = fmt::format("запуск приёмника на телевизоре: {}", launched.error().outermost());
    status([&](Status& s) { s.tv.last_error = message; });
    fail(std::move(message));
    co_return;
  }
  status([](Status& s) { s.tv.receiver_launched = true; });
  emit(event::TvReceiverLaunched{std::move(host), tv_.signaling_port, std::move(*room)});
}

asio::awaitable<protocol::ControlStatus> Runtime::tv_control(protocol::ControlPayload payload) {
  const Uuid request_id = payload.request_id;
  const protocol::ControlStatus verdict = co_await tv_.backend->control(std::move(payload));
  emit(event::TvControlAck{request_id, verdict});
  check_tv();
  co_return verdict;
}

void Runtime::check_tv() {
  auto lost = tv_.backend->take_lost();
  if (!lost) return;
  std::string message = status([&](Status& s) {
    std::string text = fmt::format("телевизор {}: {}", s.tv.device ? s.tv.device->host : "", *lost);
    s.tv.connected = false;
    s.tv.last_error = text;
    return text;
  });
  fail(std::move(message));
}

}  // namespace lumora::session
