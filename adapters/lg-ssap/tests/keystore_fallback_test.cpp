// Session buses whose Secret Service does not store: none at all, one that never answers, one that
// refuses the item, one whose prompt the user dismisses, and gnome-keyring started by the bus with
// no keyring yet and no display for its prompt. The process's first store operation probes the
// service within its bound; the file serves from then on, after one warning that says why.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "keystore_support.hpp"
#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "secret_bus.hpp"

namespace lumora::lg_ssap {
namespace {

using test::loaded;
using test::SecretBus;
using namespace std::chrono_literals;

struct Kind {
  SecretBus::Service service;
  std::string_view why;  // part of the warning's error field
  std::chrono::milliseconds takes_at_least;
};

class StoreThatDoesNotStore : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { test::secret_bus(GetParam().service); }
};

TEST_P(StoreThatDoesNotStore, TheFirstUseProbesWithinTheBoundThenTheFileServes) {
  const std::filesystem::path file =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "lumora" / "lg-tv.json";
  log::Capture logs;
  const auto made = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<KeyStore>> stores;
  for (int i = 0; i < 20; ++i) stores.push_back(default_keystore());
  EXPECT_LT(std::chrono::steady_clock::now() - made, 1s);
  EXPECT_TRUE(logs.records().empty()) << "nothing is chosen before the first use";

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(stores.front()->save("uuid:a", {.client_key = "k"}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, GetParam().takes_at_least);
  EXPECT_LT(took, SystemKeyStore::kProbeTimeout + 3s);
  auto* chosen = dynamic_cast<FileKeyStore*>(&process_keystore());
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->path(), file);
  EXPECT_EQ(FileKeyStore::read_all(file)->at("uuid:a").client_key, "k");

  // The choice is kept: the other stores of the process use the file at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(loaded(*stores.back(), "uuid:a"), (TvCredentials{.client_key = "k"}));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u) << logs.text();
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "lumora_lg_ssap::keystore");
  EXPECT_EQ(records[0].message, "системное хранилище недоступно, client-key ляжет в файл");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "error");
  EXPECT_NE(records[0].fields[0].value.find(GetParam().why), std::string::npos) << records[0].fields[0].value;
}

INSTANTIATE_TEST_SUITE_P(
    Services, StoreThatDoesNotStore,
    ::testing::Values(
        Kind{SecretBus::Service::none, "org.freedesktop.secrets was not provided by any .service files", 0ms},
        Kind{SecretBus::Service::silent, "the Secret Service did not answer within 5s",
             SystemKeyStore::kProbeTimeout},
        Kind{SecretBus::Service::refusing, "refusing to store", 0ms},
        // libsecret takes the dismissed prompt for a stored item; the record does not read back.
        Kind{SecretBus::Service::dismissing, "the Secret Service did not keep the record", 3s},
        Kind{SecretBus::Service::activatable_keyring,
             "Object does not exist at path “/org/freedesktop/secrets/collection/login”", 0ms}),
    [](const auto& info) { return std::string(test::name_of(info.param.service)); });

}  // namespace
}  // namespace lumora::lg_ssap
