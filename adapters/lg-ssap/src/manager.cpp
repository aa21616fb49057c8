#include "lumora/lg_ssap/manager.hpp"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/discovery.hpp"
#include "store_thread.hpp"

namespace lumora::lg_ssap {
namespace asio = boost::asio;

namespace {

using Stored = std::map<std::string, TvCredentials>;

// Whether a search's read is still on the store's thread. A search that finds one there does not
// queue another behind it: a store that hangs would otherwise gather one read per search, and every
// TV connect would wait behind them all.
std::atomic<bool>& search_reading() {
  static std::atomic<bool> reading{false};
  return reading;
}

asio::awaitable<Result<Stored>> read_for_search(std::shared_ptr<KeyStore> store,
                                                std::vector<std::string> ids) {
  if (search_reading().exchange(true))
    co_return fail("the credential store is still busy with an earlier search");
  // Named, not a temporary: GCC 12 destroys a temporary inside a co_await expression twice.
  std::function<Result<Stored>()> read = [store, ids = std::move(ids)] {
    auto found = store->load_many(ids);
    search_reading() = false;
    return found;
  };
  co_return co_await detail::off_task(TvManager::kSearchStoreWait, std::move(read));
}

}  // namespace

TvManager::TvManager() : TvManager(default_keystore()) {}

TvManager::TvManager(std::shared_ptr<KeyStore> keystore) : keystore_(std::move(keystore)) {}

asio::awaitable<Result<tv::TvCapabilities>> TvManager::connect(const tv::TvDevice& device) {
  co_await disconnect();
  auto tv = co_await LgTv::connect_with(device.ssap_config(), keystore_, device.id);
  if (!tv) co_return lumora::unexpected(std::move(tv.error()));
  auto caps = co_await tv->probe_capabilities();
  LUMORA_INFO("lumora_session::tv", "телевизор подключён", {"device", device.id},
              {"capabilities", caps.debug()});
  capabilities_ = caps;
  lg_tv_.emplace(std::move(*tv));
  co_return caps;
}

asio::awaitable<void> TvManager::disconnect() {
  lost_.reset();
  if (auto pointer = std::exchange(pointer_input_, std::nullopt)) co_await pointer->close();
  if (auto tv = std::exchange(lg_tv_, std::nullopt)) co_await tv->close();
  capabilities_ = {};
}

asio::awaitable<Result<std::vector<tv::TvDevice>>> TvManager::discover(std::chrono::nanoseconds timeout) {
  discovery::DiscoveryOptions options;
  options.timeout = timeout;
  auto found = co_await discovery::discover(std::move(options));
  if (!found) co_return lumora::unexpected(std::move(found.error()));
  // One read of the store for every TV found: with the Secret Service, each read is an exchange of
  // its own, bounded in time, and a search may find many TVs.
  std::vector<std::string> ids;
  for (const auto& answer : *found) {
    if (answer.looks_like_lg()) ids.push_back(answer.device_id());
  }
  Stored stored;
  if (!ids.empty()) {
    auto loaded = co_await read_for_search(keystore_, std::move(ids));
    if (loaded) {
      stored = std::move(*loaded);
    } else {
      LUMORA_WARN("lumora_session::tv", "хранилище ключей не прочитано при поиске",
                  {"error", loaded.error().to_string()});
    }
  }
  std::vector<tv::TvDevice> devices;
  for (const auto& answer : *found) {
    if (!answer.looks_like_lg()) continue;
    auto key = stored.find(answer.device_id());
    devices.push_back(
        discovery::from_discovered(answer, key != stored.end() && key->second.client_key.has_value()));
  }
  co_return devices;
}

asio::awaitable<Result<>> TvManager::launch_receiver(std::string host, std::uint16_t port, std::string room,
                                                     bool tls) {
  if (!lg_tv_) co_return fail("телевизор не подключён");
  auto launched = co_await lg_tv_->launch_receiver(host, port, room, tls);
  if (!launched) co_return lumora::unexpected(launched.error().to_error());
  LUMORA_INFO("lumora_session::tv", "приёмник запущен на телевизоре", {"host", host}, {"port", port},
              {"room", room});
  co_return Result<>();
}

asio::awaitable<SsapResult<PointerInput*>> TvManager::pointer() {
  if (!lg_tv_) co_return lumora::unexpected(SsapError::transport("no TV is connected"));
  if (pointer_input_ && !pointer_input_->usable()) {
    LUMORA_INFO("lumora_session::tv", "сокет указателя закрыт, открывается заново");
    pointer_input_.reset();
  }
  if (!pointer_input_) {
    auto opened = co_await lg_tv_->pointer();
    if (!opened) co_return lumora::unexpected(std::move(opened.error()));
    pointer_input_.emplace(std::move(*opened));
  }
  co_return &*pointer_input_;
}

}  // namespace lumora::lg_ssap

namespace lumora::lg_ssap {

void TvManager::drop_if_lost() {
  if (!lg_tv_) return;
  auto working = lg_tv_->client().check_connection();
  if (working) return;
  LUMORA_WARN("lumora_session::tv", "соединение с телевизором потеряно", {"device", lg_tv_->id()},
              {"error", working.error().message()});
  lost_ = working.error().message();
  // Both sockets are dropped without a close handshake: the TV has gone from SSAP already.
  pointer_input_.reset();
  lg_tv_.reset();
  capabilities_ = {};
}

std::optional<std::string> TvManager::take_lost() {
  drop_if_lost();
  return std::exchange(lost_, std::nullopt);
}

}  // namespace lumora::lg_ssap
