#pragma once
// Shared by the credential store tests.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "lumora/lg_ssap/keystore.hpp"

namespace lumora::lg_ssap::test {

// The record under the id; the load itself must succeed.
inline std::optional<TvCredentials> loaded(KeyStore& store, std::string_view id) {
  auto r = store.load(id);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::nullopt;
}

}  // namespace lumora::lg_ssap::test
