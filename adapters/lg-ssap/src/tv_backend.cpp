/*
 * Puts a TvManager behind the tv::TvBackend interface, so that users of the factory depend on the
 * interface alone. Each call goes straight to the one manager that the backend owns, and the
 * manager keeps the connection state between calls. The coroutines reach it through `this`, so the
 * backend must outlive any call still being awaited.
 */
#include "lumora/lg_ssap/tv_backend.hpp"

#include "lumora/lg_ssap/manager.hpp"

namespace lumora::lg_ssap {
namespace {

namespace asio = boost::asio;

class LgTvBackend final : public tv::TvBackend {
 public:
  explicit LgTvBackend(TvManager manager) : manager_(std::move(manager)) {}

  asio::awaitable<Result<tv::TvCapabilities>> connect(tv::TvDevice device) override {
    co_return co_await manager_.connect(device);
  }
  asio::awaitable<Result<>> launch_receiver(std::string host, std::uint16_t port, std::string room,
                                            bool tls) override {
    co_return co_await manager_.launch_receiver(std::move(host), port, std::move(room), tls);
  }
  asio::awaitable<protocol::ControlStatus> control(protocol::ControlPayload payload) override {
    co_return co_await manager_.control(std::move(payload));
  }
  asio::awaitable<void> disconnect() override { co_await manager_.disconnect(); }
  bool connected() const override { return manager_.connected(); }
  std::optional<std::string> take_lost() override { return manager_.take_lost(); }

 private:
  TvManager manager_;
};

}  // namespace

// Without a path the manager is default-constructed and the choice of key store is left to it.
std::unique_ptr<tv::TvBackend> lg_tv(const std::optional<std::string>& keystore) {
  if (keystore)
    return std::make_unique<LgTvBackend>(
        TvManager(std::make_unique<FileKeyStore>(std::filesystem::path(*keystore))));
  return std::make_unique<LgTvBackend>(TvManager());
}

}  // namespace lumora::lg_ssap
