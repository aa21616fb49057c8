// A Secret Service that takes every call and never answers cannot hold a caller of the system
// store longer than its bound, and a call that timed out leaves nothing held for the next.

#include <gtest/gtest.h>

#include <chrono>

#include "lumora/lg_ssap/keystore.hpp"
#include "secret_bus.hpp"

namespace lumora::lg_ssap {
namespace {

using namespace std::chrono_literals;

TEST(SilentSecretService, EachCallEndsAtItsBound) {
  test::secret_bus<test::SecretBus::Service::silent>();
  for (int round = 0; round < 2; ++round) {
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

}  // namespace
}  // namespace lumora::lg_ssap
