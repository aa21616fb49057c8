// A TV search through the manager with real multicast: fake TVs answering SSDP inside the private
// network namespace of tests/in-lo-netns (only lo), never in the host's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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
    ASSERT_TRUE(in_netns && std::string(in_netns) == "1") << "run this test through tests/in-lo-netns";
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

}  // namespace
}  // namespace lumora::lg_ssap
