#pragma once
// Credential-store operations off the caller's task. Each blocks for one Secret Service exchange
// or one file read and write, so they run one after another on the store's own thread while the
// awaiting coroutine is suspended, never the worker that runs it: the task goes on serving its
// other sources (a stop among them) meanwhile. An operation whose caller gave up (its wait was
// cancelled or passed its limit) still runs to its end there, on what it holds itself: the store
// and copies of its arguments.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "lumora/core/async_oneshot.hpp"
#include "lumora/core/error.hpp"
#include "lumora/core/text.hpp"

namespace lumora::lg_ssap::detail {

// Queues `job` on the store's thread, which is started on the first call and kept for the life of
// the process.
void post_store_job(std::function<void()> job);

// `op`'s result once the store's thread has run it, or the error "the credential store did not
// answer within {limit}". A cancelled wait ends with `operation_aborted`.
template <class T>
boost::asio::awaitable<Result<T>> off_task(std::chrono::milliseconds limit, std::function<Result<T>()> op) {
  auto done = std::make_shared<OneShot<Result<T>>>();
  post_store_job([done, op = std::move(op)] { done->set(op()); });
  if (!co_await wait_async(*done, limit)) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return fail(Error::format("the credential store did not answer within {}", duration_text(limit)));
  }
  co_return std::move(*done->take());
}

}  // namespace lumora::lg_ssap::detail
