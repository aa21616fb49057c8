#pragma once
// The TV seam: what a cast session needs of its TV manager. The session makes one per run through
// the `TvFactory` its caller names; without one it has no TV control (`no_tv`). The LG webOS
// manager behind this seam is `lg_ssap::lg_tv` (lumora/lg_ssap/tv_backend.hpp).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumora/core/error.hpp"
#include "lumora/protocol/payloads.hpp"
#include "lumora/tv/records.hpp"

namespace lumora::tv {

class TvBackend {
 public:
  virtual ~TvBackend() = default;
  // Closes any earlier TV, then connects to and pairs with `device` (which may wait for the user
  // to confirm on the TV); the TV's capabilities.
  virtual boost::asio::awaitable<Result<TvCapabilities>> connect(TvDevice device) = 0;
  // Starts the receiver application on the connected TV with these join parameters.
  virtual boost::asio::awaitable<Result<>> launch_receiver(std::string host, std::uint16_t port,
                                                           std::string room, bool tls) = 0;
  // Carries out one remote command, gated by the TV's capabilities.
  virtual boost::asio::awaitable<protocol::ControlStatus> control(protocol::ControlPayload payload) = 0;
  // Closes the TV's connections; never fails.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // Whether a TV connection is open.
  virtual bool connected() const = 0;
  // Why the TV's connection ended on the TV's side, told once; the backend is disconnected then.
  virtual std::optional<std::string> take_lost() { return std::nullopt; }
};

// Makes the session's TV manager; `keystore`, when set, is the file that keeps the TV credentials.
using TvFactory = std::function<std::unique_ptr<TvBackend>(const std::optional<std::string>& keystore)>;

// No TV control: connecting fails with "управление телевизором недоступно", every command is
// "unsupported".
std::unique_ptr<TvBackend> no_tv();

}  // namespace lumora::tv
