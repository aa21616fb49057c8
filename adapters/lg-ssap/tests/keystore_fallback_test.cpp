// A session bus without a Secret Service: the file store serves, after one warning; and a
// service that never answers cannot hold a caller longer than the bound.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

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
    EXPECT_EQ(r.error().to_string(), "the Secret Service did not answer within 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  SystemKeyStore store(1s);
  EXPECT_EQ(store.save("uuid:a", {}).error().to_string(), "the Secret Service did not answer within 1 s");
  EXPECT_EQ(store.forget("uuid:a").error().to_string(), "the Secret Service did not answer within 1 s");
}

#else

TEST_F(NoSecretService, TheFileStoreServesAfterOneWarning) {
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  log::Capture logs;
  auto store = default_keystore();
  auto* file = dynamic_cast<FileKeyStore*>(store.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), config / "lumora" / "lg-tv.json");

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "lumora_lg_ssap::keystore");
  EXPECT_EQ(records[0].message, "системное хранилище недоступно, client-key ляжет в файл");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "error");
  EXPECT_NE(records[0].fields[0].value.find("org.freedesktop.secrets was not provided by any .service files"),
            std::string::npos)
      << records[0].fields[0].value;

  ASSERT_TRUE(store->save("uuid:a", {.client_key = "k"}));
  EXPECT_EQ(FileKeyStore::read_all(file->path())->at("uuid:a").client_key, "k");

  // A store chosen explicitly reports the failure instead of switching to the file.
  auto r = SystemKeyStore().load("uuid:a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), records[0].fields[0].value);
}

#endif

}  // namespace
}  // namespace lumora::lg_ssap
