#pragma once
// Shared by the LG adapter's tests: running coroutines on the shared pool from a test, and SSAP
// settings for a fake TV with the timeouts scaled down.

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <string>

#include "fake_tv.hpp"
#include "lumora/core/block_on.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/tv/ssap_config.hpp"

namespace lumora::lg_ssap::test {

using runtime::block_on;

// 300 ms for requests and the first registration answer, 600 ms for each answer while the prompt
// is shown.
inline tv::SsapConfig config_for(const testing::FakeTv& tv) {
  tv::SsapConfig c;
  c.host = "127.0.0.1";
  c.port = tv.port();
  c.secure = tv.tls();
  c.request_timeout = std::chrono::milliseconds(300);
  c.pairing_timeout = std::chrono::milliseconds(600);
  return c;
}

// "ok", or the error's text (an SSAP error's message, another error's whole chain).
std::string error_of(const auto& result) {
  if (result) return "ok";
  if constexpr (requires { result.error().message(); })
    return result.error().message();
  else
    return result.error().to_string();
}

inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace lumora::lg_ssap::test
