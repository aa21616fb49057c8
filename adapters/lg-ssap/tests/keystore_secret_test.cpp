// The Secret Service store on a private bus with an unlocked gnome-keyring-daemon; secret-tool is
// the independent reader and writer of the items.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "keystore_support.hpp"
#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "secret_bus.hpp"

namespace lumora::lg_ssap {
namespace {

using test::loaded;
using test::SecretBus;

class SecretStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::secret_bus<SecretBus::Service::keyring>(); }
  const SecretBus& bus() { return test::secret_bus<SecretBus::Service::keyring>(); }

  // The secret stored for the device under our three attributes, as secret-tool reads it.
  std::optional<std::string> lookup(const std::string& device) {
    return bus().secret_tool(
        {"lookup", "service", "net.lumora.tandem.lg", "username", device, "target", "default"});
  }
  // How many items secret-tool finds for the device (any target).
  int items_for(const std::string& device) {
    const auto out =
        bus().secret_tool({"search", "--all", "service", "net.lumora.tandem.lg", "username", device});
    int n = 0;
    for (std::size_t at = 0; out && (at = out->find("\n[/", at)) != std::string::npos; ++at) ++n;
    if (out && out->starts_with("[/")) ++n;
    return n;
  }
};

TEST_F(SecretStore, TheFirstUseProbesTheServiceChoosesItAndLeavesNoProbe) {
  log::Capture logs;
  auto store = default_keystore();
  ASSERT_TRUE(store->save("uuid:first", {.client_key = "k1"}));
  EXPECT_NE(dynamic_cast<SystemKeyStoreWithFile*>(&process_keystore()), nullptr);
  EXPECT_EQ(lookup("uuid:first"), R"({"client_key":"k1"})");
  EXPECT_EQ(loaded(*default_keystore(), "uuid:first"), (TvCredentials{.client_key = "k1"}));
  EXPECT_FALSE(logs.contains("системное хранилище недоступно"));
  EXPECT_EQ(items_for("__probe__"), 0);
}

// Records that the service could not take lie in the file: they are the newest of their TVs and
// are read first, and the next save the service takes moves them there.
TEST_F(SecretStore, RecordsKeptInTheFileAreReadFirstAndMoveToTheServiceWithItsNextSave) {
  KeyStore& store = process_keystore();
  ASSERT_NE(dynamic_cast<SystemKeyStoreWithFile*>(&store), nullptr);
  FileKeyStore file(FileKeyStore::default_path());
  ASSERT_TRUE(file.save("uuid:kept", {.client_key = "from-file"}));
  ASSERT_TRUE(file.save("uuid:other", {.client_key = "other"}));
  ASSERT_TRUE(SystemKeyStore().save("uuid:kept", {.client_key = "older"}));
  ASSERT_TRUE(SystemKeyStore().save("uuid:service", {.client_key = "service"}));

  EXPECT_EQ(loaded(store, "uuid:kept"), (TvCredentials{.client_key = "from-file"}));
  EXPECT_EQ(loaded(store, "uuid:service"), (TvCredentials{.client_key = "service"}));
  const std::vector<std::string> ids{"uuid:kept", "uuid:service", "uuid:none"};
  EXPECT_EQ(store.load_many(ids).value(),
            (std::map<std::string, TvCredentials>{{"uuid:kept", {.client_key = "from-file"}},
                                                  {"uuid:service", {.client_key = "service"}}}));

  ASSERT_TRUE(store.save("uuid:kept", {.client_key = "new"}));
  EXPECT_EQ(lookup("uuid:kept"), R"({"client_key":"new"})");
  EXPECT_EQ(FileKeyStore::read_all(file.path()).value(),
            (FileKeyStore::Map{{"uuid:other", {.client_key = "other"}}}));
  EXPECT_EQ(loaded(store, "uuid:kept"), (TvCredentials{.client_key = "new"}));

  ASSERT_TRUE(store.forget("uuid:other"));
  EXPECT_EQ(FileKeyStore::read_all(file.path()).value(), FileKeyStore::Map{});
}

TEST_F(SecretStore, RecordsAreItemsWithTheThreeAttributesAndCompactJson) {
  SystemKeyStore store;
  const TvCredentials first{.client_key = "key-1", .fingerprint_sha256 = "AB:CD:EF"};
  ASSERT_TRUE(store.save("uuid:tv-a", first));
  EXPECT_EQ(lookup("uuid:tv-a"), R"({"client_key":"key-1","fingerprint_sha256":"AB:CD:EF"})");
  const auto listing =
      bus().secret_tool({"search", "--all", "service", "net.lumora.tandem.lg", "username", "uuid:tv-a"});
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->find("attribute.service = net.lumora.tandem.lg"), std::string::npos) << *listing;
  EXPECT_NE(listing->find("attribute.username = uuid:tv-a"), std::string::npos) << *listing;
  EXPECT_NE(listing->find("attribute.target = default"), std::string::npos) << *listing;
  EXPECT_EQ(loaded(store, "uuid:tv-a"), first);

  // A second save replaces the secret of the same item.
  const TvCredentials second{.client_key = "key-2", .mac = "aa:bb", .name = "Гостиная"};
  ASSERT_TRUE(store.save("uuid:tv-a", second));
  EXPECT_EQ(items_for("uuid:tv-a"), 1);
  EXPECT_EQ(loaded(store, "uuid:tv-a"), second);
  EXPECT_EQ(loaded(store, "UUID:TV-A"), std::nullopt);

  ASSERT_TRUE(store.forget("uuid:tv-a"));
  EXPECT_EQ(items_for("uuid:tv-a"), 0);
  EXPECT_EQ(loaded(store, "uuid:tv-a"), std::nullopt);
  EXPECT_TRUE(store.forget("uuid:tv-a"));  // nothing there: still fine
}

TEST_F(SecretStore, ItemsOfOtherClientsAreFoundByTheAttributesAlone) {
  SystemKeyStore store;
  ASSERT_TRUE(bus().secret_tool({"store", "--label=by hand", "service", "net.lumora.tandem.lg", "username",
                                 "uuid:tv-b", "target", "default"},
                                R"({"client_key":"typed","extra":1})"));
  EXPECT_EQ(loaded(store, "uuid:tv-b"), (TvCredentials{.client_key = "typed"}));

  // Another target is another entry.
  ASSERT_TRUE(bus().secret_tool({"store", "--label=other", "service", "net.lumora.tandem.lg", "username",
                                 "uuid:tv-c", "target", "elsewhere"},
                                R"({"client_key":"no"})"));
  EXPECT_EQ(loaded(store, "uuid:tv-c"), std::nullopt);

  // Saving over the foreign item updates it instead of adding a second one.
  ASSERT_TRUE(store.save("uuid:tv-b", {.client_key = "mine"}));
  EXPECT_EQ(items_for("uuid:tv-b"), 1);
  EXPECT_EQ(lookup("uuid:tv-b"), R"({"client_key":"mine"})");
}

// A TV search reads every TV it found in one search of the service: the records under our three
// attributes for the ids asked, ours or another client's; none for other ids, other targets or a
// record that does not decode.
TEST_F(SecretStore, ManyRecordsAreReadInOneSearch) {
  SystemKeyStore store;
  ASSERT_TRUE(store.save("uuid:many-1", {.client_key = "one"}));
  ASSERT_TRUE(store.save("uuid:many-unasked", {.client_key = "unasked"}));
  ASSERT_TRUE(bus().secret_tool({"store", "--label=by hand", "service", "net.lumora.tandem.lg", "username",
                                 "uuid:many-2", "target", "default"},
                                R"({"client_key":"two"})"));
  ASSERT_TRUE(bus().secret_tool({"store", "--label=other", "service", "net.lumora.tandem.lg", "username",
                                 "uuid:many-3", "target", "elsewhere"},
                                R"({"client_key":"no"})"));
  ASSERT_TRUE(bus().secret_tool({"store", "--label=bad", "service", "net.lumora.tandem.lg", "username",
                                 "uuid:many-4", "target", "default"},
                                "not json"));
  const std::vector<std::string> ids{"uuid:many-1", "uuid:many-2", "uuid:many-3", "uuid:many-4", "uuid:none"};
  auto found = store.load_many(ids);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::map<std::string, TvCredentials>{{"uuid:many-1", {.client_key = "one"}},
                                                          {"uuid:many-2", {.client_key = "two"}}}));
  auto none = store.load_many({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The reader's text would quote what it found, a key perhaps: the error says only that the
// record is unreadable.
TEST_F(SecretStore, ACorruptedSecretMakesLoadFailWithoutQuotingIt) {
  SystemKeyStore store;
  const struct {
    std::string device;
    std::string secret;
    std::string_view error;
  } cases[] = {
      {"uuid:bad-1", "not json", "record unreadable"},
      {"uuid:bad-2", R"({"client_key":7})", "record unreadable"},
      {"uuid:bad-3", R"({"client_key":"a"} tail)", "record unreadable"},
      {"uuid:bad-4", R"({"client_key":"secret-key-1","mac":12345})", "record unreadable"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(bus().secret_tool({"store", "--label=bad", "service", "net.lumora.tandem.lg", "username",
                                   c.device, "target", "default"},
                                  c.secret));
    auto r = store.load(c.device);
    ASSERT_FALSE(r) << c.device;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A save puts a good record in its place.
  ASSERT_TRUE(store.save("uuid:bad-1", {.client_key = "fixed"}));
  EXPECT_EQ(loaded(store, "uuid:bad-1"), (TvCredentials{.client_key = "fixed"}));
}

TEST_F(SecretStore, CallsFromManyThreadsAreSerialisedAndAllLand) {
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      SystemKeyStore store;
      for (int i = 0; i < 5; ++i) {
        const std::string id = "uuid:t" + std::to_string(t) + "-" + std::to_string(i);
        if (!store.save(id, {.client_key = id})) ++failures;
        auto back = store.load(id);
        if (!back || !*back || (*back)->client_key != id) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(lookup("uuid:t" + std::to_string(t) + "-4"),
              R"({"client_key":"uuid:t)" + std::to_string(t) + R"(-4"})");
}

}  // namespace
}  // namespace lumora::lg_ssap
