/*
 * Lets a synchronous test call the discover coroutine: the completion handler stores the outcome
 * in a local, which is returned once the context stops running.
 */
#pragma once
// Runs one SSDP search to its end on a private io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "lumora/lg_ssap/discovery.hpp"

namespace lumora::lg_ssap::discovery::test {

inline Result<std::vector<DiscoveredTv>> search(DiscoveryOptions options) {
  boost::asio::io_context io;
  std::optional<Result<std::vector<DiscoveredTv>>> out;
  boost::asio::co_spawn(io, discover(std::move(options)),
                        [&](std::exception_ptr e, Result<std::vector<DiscoveredTv>> r) {
                          // Leaves through run_for, so the test calling search sees the exception.
                          if (e) std::rethrow_exception(e);
                          out = std::move(r);
                        });
  // Returns as soon as no work is left; if 30 s pass first, out is still empty.
  io.run_for(std::chrono::seconds(30));
  return out ? std::move(*out) : fail("search did not end");
}

}  // namespace lumora::lg_ssap::discovery::test
