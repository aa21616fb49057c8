#pragma once
// Shared by the LG adapter's tests: running coroutines on the shared pool from a test, and SSAP
// settings for a fake TV with the timeouts scaled down.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "fake_tv.hpp"
#include "lumora/core/block_on.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/tv/records.hpp"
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

// The fake TV as a device to connect to.
inline tv::TvDevice device_for(const testing::FakeTv& tv, std::string id = "living-room") {
  return tv::TvDevice{.id = std::move(id), .host = "127.0.0.1", .port = tv.port(), .tls = tv.tls()};
}

// "ok", or the error's text (an SSAP error's message, another error's whole chain).
std::string error_of(const auto& result) {
  if (result) return "ok";
  if constexpr (requires { result.error().message(); })
    return result.error().message();
  else
    return result.error().to_string();
}

// The task's result when it ends within `limit` (a test that must not hang on a fault).
template <class T>
std::optional<T> within(boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
  auto future = boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Sends texts of 1 MiB through `send` (a coroutine of one text) until one fails: the error's text,
// how long the failing send took, and how many went out before. Each send gets 20 s.
struct Stall {
  std::string error;
  std::chrono::milliseconds took{0};
  int sent = 0;
};
template <class Send>
Stall send_until_stalled(Send send) {
  const std::string big(std::size_t{1} << 20, 'x');
  Stall stall;
  for (; stall.sent < 256; ++stall.sent) {
    auto start = std::chrono::steady_clock::now();
    auto outcome = within(send(big), std::chrono::seconds(20));
    stall.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!outcome) {
      stall.error = "the send did not end";
      return stall;
    }
    if (!*outcome) {
      stall.error = outcome->error().message();
      return stall;
    }
  }
  stall.error = "every send went out";
  return stall;
}

inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace lumora::lg_ssap::test
