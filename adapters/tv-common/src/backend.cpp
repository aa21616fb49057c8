/*
 * Stands in for a TV when there is none: connecting and launching the receiver fail with a fixed
 * text, control answers `unsupported`, and disconnecting does nothing. It keeps no state, so its
 * calls can come in any order.
 */
#include "lumora/tv/backend.hpp"

namespace lumora::tv {
namespace {

namespace asio = boost::asio;

class NoTv final : public TvBackend {
 public:
  asio::awaitable<Result<TvCapabilities>> connect(TvDevice) override {
    co_return fail("управление телевизором недоступно");
  }
  asio::awaitable<Result<>> launch_receiver(std::string, std::uint16_t, std::string, bool) override {
    co_return fail("телевизор не подключён");
  }
  asio::awaitable<protocol::ControlStatus> control(protocol::ControlPayload) override {
    co_return protocol::ControlStatus::unsupported;
  }
  asio::awaitable<void> disconnect() override { co_return; }
  bool connected() const override { return false; }
};

}  // namespace

std::unique_ptr<TvBackend> no_tv() { return std::make_unique<NoTv>(); }

}  // namespace lumora::tv
