// A session bus without a Secret Service: the file store serves, after one warning; and a
// service that never answers cannot hold a caller longer than the bound, nor makes the process
// move its keys to the file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "secret_bus.hpp"

namespace lumora::lg_ssap {
namespace {

using test::SecretBus;
using namespace std::chrono_literals;

#if LUMORA_SECRET_BUS_SILENT
constexpr auto kService = SecretBus::Service::silent;
#else
constexpr auto kService = SecretBus::Service::none;
#endif

class NoSecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::secret_bus<kService>(); }
};

#if LUMORA_SECRET_BUS_SILENT

TEST_F(NoSecretService, ACallThatIsNeverAnsweredEndsAtTheBound) {
  for (int round = 0; round < 2; ++round) {  // the first time-out leaves nothing held
    SystemKeyStore store(300ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = store.load("uuid:a");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the Secret Service did not answer within 300ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  SystemKeyStore store(1s);
  EXPECT_EQ(store.save("uuid:a", {}).error().to_string(), "the Secret Service did not answer within 1s");
  EXPECT_EQ(store.forget("uuid:a").error().to_string(), "the Secret Service did not answer within 1s");
}

// The service is there, so it is the process's choice; it never answers, so each call fails at the
// bound, and nothing lands in the file behind the user's back. Making stores and managers asks
// nothing at all.
TEST_F(NoSecretService, AChosenServiceThatNeverAnswersFailsEachCallAndKeepsTheChoice) {
  const std::filesystem::path file =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "lumora" / "lg-tv.json";
  log::Capture logs;
  const auto made = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<KeyStore>> stores;
  for (int i = 0; i < 20; ++i) stores.push_back(default_keystore());
  EXPECT_LT(std::chrono::steady_clock::now() - made, 1s);

  for (auto& store : {stores.front().get(), stores.back().get()}) {
    const auto start = std::chrono::steady_clock::now();
    auto saved = store->save("uuid:a", {.client_key = "k"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "the Secret Service did not answer within 10s");
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 15s);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_NE(dynamic_cast<SystemKeyStore*>(&process_keystore()), nullptr);
  EXPECT_FALSE(logs.contains("системное хранилище недоступно"));
}

#else

TEST_F(NoSecretService, TheFileStoreServesAfterOneWarning) {
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  log::Capture logs;
  auto store = default_keystore();
  EXPECT_TRUE(logs.records().empty()) << "nothing is chosen before the first use";
  ASSERT_TRUE(store->save("uuid:a", {.client_key = "k"}));
  auto* file = dynamic_cast<FileKeyStore*>(&process_keystore());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), config / "lumora" / "lg-tv.json");
  // The choice is kept: other stores of the process use it without asking again.
  EXPECT_EQ(default_keystore()->load("uuid:a")->value().client_key, "k");

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "lumora_lg_ssap::keystore");
  EXPECT_EQ(records[0].message, "системное хранилище недоступно, client-key ляжет в файл");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "error");
  EXPECT_EQ(records[0].fields[0].value,
            "org.freedesktop.secrets has no owner on the session bus and no service file starts one");

  EXPECT_EQ(FileKeyStore::read_all(file->path())->at("uuid:a").client_key, "k");

  // A store chosen explicitly reports the failure instead of switching to the file.
  auto r = SystemKeyStore().load("uuid:a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("org.freedesktop.secrets was not provided by any .service files"),
            std::string::npos)
      << r.error();
}

#endif

}  // namespace
}  // namespace lumora::lg_ssap
