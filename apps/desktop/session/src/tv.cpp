/*
 * Connects a TV and starts the receiver application on it, as coroutines over `tv_manager`. A
 * successful connect stores the device in `Status` and goes straight on to the launch, which reads
 * the device and the room back from there instead of taking arguments. A failed connect or launch
 * is kept in `s.tv.last_error` and passed to `fail`.
 */
#include "lumora/core/log.hpp"
#include "lumora/session/net.hpp"
#include "lumora/session/runtime.hpp"

namespace lumora::session {

namespace asio = boost::asio;

asio::awaitable<void> Runtime::connect_tv(tv::TvDevice device) {
  auto capabilities = co_await tv_manager->connect(device);
  if (!capabilities) {
    std::string message = fmt::format("телевизор {}: {}", device.host, capabilities.error().to_string());
    status([&](Status& s) {
      s.tv.connected = false;
      s.tv.last_error = message;
    });
    fail(std::move(message));
    co_return;
  }
  status([&](Status& s) {
    // The TV status is replaced whole, so fields not named here, such as `last_error`, return to
    // their initial values.
    s.tv = tv::TvStatus{.connected = true, .device = device, .capabilities = *capabilities};
  });
  emit(event::TvConnected{device, *capabilities});
  co_await launch_receiver();
}

asio::awaitable<void> Runtime::launch_receiver() {
  auto [device, room] = status([](Status& s) {
    // The pair code wins over the room; with neither, `room` is empty and nothing is launched.
    std::optional<std::string> code = s.pair_code ? s.pair_code : s.room;
    return std::pair{s.tv.device, std::move(code)};
  });
  if (!device || !room) co_return;
  // The lookup of a host name may block; it runs outside the status lock.
  auto local = net::local_ip_for(device->host);
  if (!local) co_return;
  std::string host = local->to_string();
  auto launched = co_await tv_manager->launch_receiver(host, signaling_port, *room, signaling_tls);
  if (!launched) {
    std::string message = fmt::format("запуск приёмника на телевизоре: {}", launched.error().to_string());
    status([&](Status& s) { s.tv.last_error = message; });
    fail(std::move(message));
    co_return;
  }
  status([](Status& s) { s.tv.receiver_launched = true; });
  emit(event::TvReceiverLaunched{std::move(host), signaling_port, std::move(*room)});
}

asio::awaitable<protocol::ControlStatus> Runtime::tv_control(protocol::ControlPayload payload) {
  // Read before `payload` is moved away, since the acknowledgement needs it afterwards.
  auto request_id = payload.request_id;
  auto result = co_await tv_manager->control(std::move(payload));
  emit(event::TvControlAck{request_id, result});
  co_return result;
}

}  // namespace lumora::session
