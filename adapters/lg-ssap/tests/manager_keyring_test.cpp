// End to end on the desktop's Secret Service: a manager made with the default store (which chooses
// gnome-keyring on a private bus on its first use) pairs with the fake TV over wss and keeps the key
// and the certificate's fingerprint there; secret-tool reads them back. And when the keyring is
// locked while the TV asks the user, the key the TV then issues goes to the file.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/manager.hpp"
#include "secret_bus.hpp"
#include "support.hpp"

namespace lumora::lg_ssap {
namespace {

using namespace std::chrono_literals;
using test::block_on;
using testing::FakeTv;
using testing::FakeTvOptions;

TEST(ManagerOnKeyring, PairsOnceAndReconnectsFromTheStoredItem) {
  const auto& bus = test::secret_bus<test::SecretBus::Service::keyring>();
  FakeTv tv(FakeTvOptions{.tls = true, .scenario = R"({"issue_key": "keyring-key"})"});
  const tv::TvDevice device{.id = "uuid:e2e-tv", .host = "127.0.0.1", .port = tv.port()};
  {
    TvManager manager;
    auto caps = block_on(manager.connect(device));
    ASSERT_TRUE(caps) << caps.error();
    EXPECT_NE(dynamic_cast<SystemKeyStoreWithFile*>(&process_keystore()), nullptr);
    block_on(manager.disconnect());
  }
  auto secret = bus.secret_tool(
      {"lookup", "service", "net.lumora.tandem.lg", "username", "uuid:e2e-tv", "target", "default"});
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, R"({"client_key":"keyring-key","fingerprint_sha256":")" +
                         testing::openssl_fingerprint(tv.cert()) + R"("})");

  TvManager again;
  ASSERT_TRUE(block_on(again.connect(device)));
  EXPECT_EQ(tv.events("prompt").size(), 1u);
  block_on(again.disconnect());
}

TEST(ManagerOnKeyring, AKeyTheLockedKeyringCannotTakeGoesToTheFileAndTheConnectGoesOn) {
  const auto& bus = test::secret_bus<test::SecretBus::Service::keyring>();
  FakeTv tv(FakeTvOptions{.scenario = R"({"issue_key": "while-locked", "prompt_ms": 1000})"});
  const tv::TvDevice device{.id = "uuid:locked-tv", .host = "127.0.0.1", .port = tv.port(), .tls = false};
  log::Capture logs;
  TvManager manager;
  auto connecting =
      boost::asio::co_spawn(runtime::executor(), manager.connect(device), boost::asio::use_future);
  // The store was probed and read when the TV shows its prompt; the keyring locks meanwhile.
  ASSERT_TRUE(tv.wait_for("prompt", "", 1, 15s));
  ASSERT_TRUE(bus.lock_keyring());
  ASSERT_EQ(connecting.wait_for(15s), std::future_status::ready);
  auto caps = connecting.get();
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_NE(manager.lg_tv(), nullptr);
  EXPECT_TRUE(
      logs.contains("WARN lumora_lg_ssap::keystore: системное хранилище недоступно, client-key ляжет в "
                    "файл error=\"Cannot create an item in a locked collection\""))
      << logs.text();
  auto kept = FileKeyStore::read_all(FileKeyStore::default_path());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->at("uuid:locked-tv").client_key, "while-locked");
  block_on(manager.disconnect());

  // The next connect finds the key in the file: the TV does not ask again.
  TvManager again;
  ASSERT_TRUE(block_on(again.connect(device)));
  EXPECT_EQ(tv.events("prompt").size(), 1u);
  block_on(again.disconnect());
}

}  // namespace
}  // namespace lumora::lg_ssap
