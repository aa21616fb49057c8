// A TV search through the manager with real multicast: fake TVs answering SSDP inside the private
// network namespace of scripts/in-netns --lo (only lo), never in the host's.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lumora/core/fd.hpp"
#include "lumora/core/oneshot.hpp"
#include "lumora/lg_ssap/discovery.hpp"
#include "lumora/lg_ssap/manager.hpp"
#include "support.hpp"

namespace lumora::lg_ssap {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using testing::FakeTv;
using testing::FakeTvOptions;
using testing::TempDir;

class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* in_netns = std::getenv("LUMORA_IN_NETNS");
    ASSERT_TRUE(in_netns && std::string(in_netns) == "1") << "run this test through scripts/in-netns --lo";
  }
};

TEST_F(Discover, DevicesInAnswerOrderPairedWhenAKeyIsStored) {
  FakeTv kitchen(FakeTvOptions{.ssdp_uuid = "kitchen-tv", .ssdp_server = "WebOS/6.0 UPnP/1.0"});
  FakeTv bedroom(FakeTvOptions{.ssdp_uuid = "bedroom-tv"});
  TempDir dir;
  auto path = dir.path() / "lg-tv.json";
  FileKeyStore store(path);
  ASSERT_TRUE(store.save("uuid:kitchen-tv", TvCredentials{.client_key = "k"}));
  // Credentials without a key do not count as paired.
  ASSERT_TRUE(store.save("uuid:bedroom-tv", TvCredentials{.fingerprint_sha256 = "AB:CD"}));

  TvManager manager(std::make_unique<FileKeyStore>(path));
  auto found = block_on(manager.discover(700ms));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (tv::TvDevice{.id = "uuid:bedroom-tv",
                                       .host = "127.0.0.1",
                                       .description = "WebOS/4.1.0 UPnP/1.0",
                                       .paired = false}));
  EXPECT_EQ((*found)[1], (tv::TvDevice{.id = "uuid:kitchen-tv",
                                       .host = "127.0.0.1",
                                       .description = "WebOS/6.0 UPnP/1.0",
                                       .paired = true}));
  EXPECT_EQ(manager.lg_tv(), nullptr);
  EXPECT_FALSE(kitchen.events("search", "ssdp").empty());

  // A store that cannot be read marks nothing paired, and the search still succeeds.
  std::ofstream(dir.path() / "plain-file") << "";
  TvManager unreadable(std::make_unique<FileKeyStore>(dir.path() / "plain-file" / "lg-tv.json"));
  found = block_on(unreadable.discover(700ms));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_FALSE((*found)[0].paired);
  EXPECT_FALSE((*found)[1].paired);
}

// Counts the store's reads; holds a key for one device of the flood.
class CountingStore final : public KeyStore {
 public:
  Result<std::optional<TvCredentials>> load(std::string_view device_id) override {
    ++loads;
    if (device_id == "uuid:flood-0") return std::optional<TvCredentials>(TvCredentials{.client_key = "k"});
    return std::optional<TvCredentials>();
  }
  Result<std::map<std::string, TvCredentials>> load_many(std::span<const std::string> device_ids) override {
    ++reads;
    asked = device_ids.size();
    std::map<std::string, TvCredentials> found;
    for (const auto& id : device_ids) {
      if (id == "uuid:flood-0") found.emplace(id, TvCredentials{.client_key = "k"});
    }
    return found;
  }
  Result<> save(std::string_view, const TvCredentials&) override { return {}; }
  Result<> forget(std::string_view) override { return {}; }
  std::atomic<int> loads{0};
  std::atomic<int> reads{0};
  std::atomic<std::size_t> asked{0};
};

// Answers every M-SEARCH with `count` answers of distinct LG devices, as one host on the network
// may.
class FloodResponder {
 public:
  explicit FloodResponder(int count) : count_(count) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error("bind 1900");
    ip_mreq group{};
    group.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);  // 239.255.255.250
    group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      throw std::runtime_error("multicast membership");
    timeval tick{0, 100'000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodResponder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    char buffer[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || !std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("M-SEARCH")) continue;
      for (int i = 0; i < count_; ++i) {
        std::string answer = fmt::format(
            "HTTP/1.1 200 OK\r\nST: urn:lge-com:service:webos-second-screen:1\r\n"
            "USN: uuid:flood-{}::urn:lge-com:service:webos-second-screen:1\r\nSERVER: WebOS/4.1.0 "
            "UPnP/1.0\r\n"
            "LOCATION: http://127.0.0.1:3000/\r\n\r\n",
            i);
        ::sendto(fd_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  int count_;
  OwnedFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Discover, AFloodOfDevicesIsCutAtTheLimitWithOneStoreReadPerSearch) {
  FloodResponder flood(1000);
  auto store = std::make_unique<CountingStore>();
  CountingStore& counted = *store;
  TvManager manager(std::move(store));
  auto found = block_on(manager.discover(1500ms));
  ASSERT_TRUE(found) << found.error();
  // Two M-SEARCHes, so the flood came twice: 2000 answers, 1000 devices.
  EXPECT_EQ(found->size(), discovery::kMaxDevices);
  EXPECT_EQ(counted.reads.load(), 1);
  EXPECT_EQ(counted.loads.load(), 0);
  EXPECT_EQ(counted.asked.load(), discovery::kMaxDevices);
  EXPECT_TRUE((*found)[0].paired) << (*found)[0].id;
}

// A store whose reads wait until the test lets them go, as a keyring that shows an unlock prompt.
class HangingStore final : public KeyStore {
 public:
  Result<std::optional<TvCredentials>> load(std::string_view) override { return std::nullopt; }
  Result<std::map<std::string, TvCredentials>> load_many(std::span<const std::string> device_ids) override {
    ++reads;
    (void)released.wait_for(std::chrono::seconds(60));
    std::map<std::string, TvCredentials> found;
    for (const auto& id : device_ids) found.emplace(id, TvCredentials{.client_key = "k"});
    ++answered;
    return found;
  }
  Result<> save(std::string_view, const TvCredentials&) override { return {}; }
  Result<> forget(std::string_view) override { return {}; }
  OneShot<> released;
  std::atomic<int> reads{0};
  std::atomic<int> answered{0};
};

// The search waits for the store only briefly after the network has answered: its TVs are listed
// unmarked, and a search while that read still hangs queues no second read behind it. Once the store
// answers, the marks come back.
TEST_F(Discover, AStoreThatDoesNotAnswerDelaysNoSearchAndGathersNoReads) {
  FakeTv tv(FakeTvOptions{.ssdp_uuid = "hanging-tv"});
  auto store = std::make_shared<HangingStore>();
  TvManager manager(store);
  for (int round = 0; round < 2; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto found = block_on(manager.discover(700ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms + TvManager::kSearchStoreWait + 1500ms);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_FALSE((*found)[0].paired);
  }
  EXPECT_EQ(store->reads.load(), 1);

  // The read that hung ends on the store's thread a moment after the store answers; a search that
  // comes before that moment still finds it busy.
  store->released.set();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto found = block_on(manager.discover(300ms));
        return found && found->size() == 1 && (*found)[0].paired;
      },
      10s));
  EXPECT_EQ(store->reads.load(), 2);
}

}  // namespace
}  // namespace lumora::lg_ssap
