// A name lookup that hangs inside the system resolver: the connect still ends at its limit. Runs
// only through tests/with-silent-dns (a private resolver configuration and network).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/error.hpp>

#include <cstdlib>

#include "lumora/core/block_on.hpp"
#include "lumora/ws_client/client.hpp"

namespace lumora::ws_client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Lookup, AHangingNameLookupIsCutAtTheConnectLimit) {
  const char* inside = std::getenv("LUMORA_SILENT_DNS");
  ASSERT_TRUE(inside && std::string(inside) == "1") << "run this test through tests/with-silent-dns";
  // The name server: it takes every question and answers none.
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 53});
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::optional<TlsPolicy> policy;
    if (tls)
      policy = TlsPolicy{.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)};
    auto start = std::chrono::steady_clock::now();
    auto connected = runtime::block_on(Connection::connect(
        Target{.host = "tv.lumora.invalid", .port = "3001", .host_header = "tv.lumora.invalid:3001"},
        std::move(policy), Limits{.connect = 500ms}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().code, boost::beast::error::timeout) << connected.error().code.message();
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 3s);
  }
}

}  // namespace
}  // namespace lumora::ws_client
