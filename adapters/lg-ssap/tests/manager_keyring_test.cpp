// End to end on the desktop's Secret Service: a manager made with the default store (which chooses
// gnome-keyring on a private bus on its first use) pairs with the fake TV over wss and keeps the key
// and the certificate's fingerprint there; secret-tool reads them back.

#include <gtest/gtest.h>

#include "lumora/lg_ssap/manager.hpp"
#include "secret_bus.hpp"
#include "support.hpp"

namespace lumora::lg_ssap {
namespace {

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
    EXPECT_NE(dynamic_cast<SystemKeyStore*>(&process_keystore()), nullptr);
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

}  // namespace
}  // namespace lumora::lg_ssap
