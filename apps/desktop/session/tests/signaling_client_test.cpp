// The desktop's WebSocket client against peers nobody here wrote: Python's websockets server,
// plain and under TLS with certificates made by openssl.
#include "signaling/signaling_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "lumora/signaling/tls.hpp"
#include "support.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::TestCa;
using test::WsPeer;
using testing::TempDir;

// Connects on a strand of the pool, writes `text`, closes; the error text or "ok".
std::string exchange(std::string url, std::optional<std::string> fingerprint, ConnectOptions options = {},
                     std::string text = "hello") {
  auto task = [=]() -> asio::awaitable<std::string> {
    auto socket = co_await connect(url, fingerprint, options);
    if (!socket) co_return socket.error().to_string();
    auto items = (*socket)->start_reader();
    auto written = co_await (*socket)->write_text(text);
    if (!written) co_return "write: " + written.error().to_string();
    co_await (*socket)->close(1s);
    co_return "ok";
  };
  return asio::co_spawn(asio::make_strand(runtime::executor()), task(), asio::use_future).get();
}

TEST(SignalingClient, PlainTextsOddMessagesAndTheServersClose) {
  WsPeer peer("odd");
  // The handle owns the connection: dropping it ends the connection.
  std::shared_ptr<SignalingSocket> kept;
  std::shared_ptr<SocketItems> items;
  auto task = [&]() -> asio::awaitable<std::string> {
    auto socket = co_await connect(fmt::format("ws://127.0.0.1:{}/ws", peer.port()), std::nullopt);
    if (!socket) co_return socket.error().to_string();
    kept = *socket;
    items = (*socket)->start_reader();
    co_await (*socket)->write_text("first");
    co_return "ok";
  };
  ASSERT_EQ(asio::co_spawn(asio::make_strand(runtime::executor()), task(), asio::use_future).get(), "ok");
  EXPECT_EQ(peer.line(), "recv first");
  EXPECT_EQ(peer.line(), "pong") << "pings are answered";
  // The binary message and the ping never show; the close ends the items.
  auto text = [&] {
    auto item = items->recv_for(10s);
    return item && std::holds_alternative<SocketText>(*item) ? std::get<SocketText>(*item).text : "<end>";
  };
  EXPECT_EQ(text(), "this is not json");
  EXPECT_TRUE(text().find(R"("type": "discover")") != std::string::npos);
  auto end = items->recv_for(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<SocketClosed>(*end));
  EXPECT_EQ(peer.line(), "closed 1000");
}

TEST(SignalingClient, ADroppedConnectionIsAFailure) {
  WsPeer peer("drop");
  std::shared_ptr<SignalingSocket> kept;
  std::shared_ptr<SocketItems> items;
  auto task = [&]() -> asio::awaitable<void> {
    auto socket = co_await connect(fmt::format("ws://127.0.0.1:{}/ws", peer.port()), std::nullopt);
    if (!socket) co_return;
    kept = *socket;
    items = (*socket)->start_reader();
    co_await (*socket)->write_text("first");
  };
  asio::co_spawn(asio::make_strand(runtime::executor()), task(), asio::use_future).get();
  auto end = items->recv_for(10s);
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<SocketFailed>(*end));
  EXPECT_EQ(std::get<SocketFailed>(*end).message, "connection closed without a closing handshake");
}

TEST(SignalingClient, PinnedFingerprint) {
  TempDir dir;
  auto pem = signaling::tls::self_signed_pem({"localhost", "127.0.0.1"});
  ASSERT_TRUE(pem);
  std::ofstream(dir.path() / "c.pem") << pem->cert_pem;
  std::ofstream(dir.path() / "k.pem") << pem->key_pem;
  const std::vector<std::string> files{(dir.path() / "c.pem").string(), (dir.path() / "k.pem").string()};
  {
    WsPeer peer("record", files);
    EXPECT_EQ(exchange(fmt::format("wss://127.0.0.1:{}/ws", peer.port()), pem->fingerprint), "ok");
    EXPECT_EQ(peer.line(), "recv hello");
  }
  {
    WsPeer peer("record", files);
    std::string other = pem->fingerprint;
    other[0] = other[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(exchange(fmt::format("wss://127.0.0.1:{}/ws", peer.port()), other),
              "certificate fingerprint mismatch");
  }
  {
    // Without a fingerprint the self-signed certificate is an unknown issuer.
    WsPeer peer("record", files);
    auto r = exchange(fmt::format("wss://127.0.0.1:{}/ws", peer.port()), std::nullopt);
    EXPECT_TRUE(r.starts_with("certificate verify failed")) << r;
  }
}

TEST(SignalingClient, PublicAuthoritiesCheckIssuerAndName) {
  TempDir dir;
  TestCa ca(dir.path(), "DNS:localhost,IP:127.0.0.1");
  const std::vector<std::string> files{ca.cert_pem.string(), ca.key_pem.string()};
  ConnectOptions with_test_root{.roots_pem = test::read_file(ca.ca_pem)};
  for (const char* host : {"127.0.0.1", "localhost"}) {
    WsPeer peer("record", files);
    EXPECT_EQ(exchange(fmt::format("wss://{}:{}/ws", host, peer.port()), std::nullopt, with_test_root), "ok")
        << host;
    EXPECT_EQ(peer.line(), "recv hello");
  }
  {
    // The built-in set does not hold the test's root.
    WsPeer peer("record", files);
    auto r = exchange(fmt::format("wss://localhost:{}/ws", peer.port()), std::nullopt);
    EXPECT_TRUE(r.starts_with("certificate verify failed")) << r;
  }
  {
    TempDir other_dir;
    TestCa other(other_dir.path(), "DNS:elsewhere.test");
    WsPeer peer("record", {other.cert_pem.string(), other.key_pem.string()});
    auto r = exchange(fmt::format("wss://localhost:{}/ws", peer.port()), std::nullopt,
                      {.roots_pem = test::read_file(other.ca_pem)});
    EXPECT_TRUE(r.starts_with("certificate verify failed")) << "a certificate for another name: " << r;
  }
}

TEST(SignalingClient, TheBuiltInRootsAreDebiansBundle) {
  std::string_view roots = public_roots_pem();
  EXPECT_EQ(roots, test::read_file("/etc/ssl/certs/ca-certificates.crt"));
  std::size_t count = 0;
  for (auto at = roots.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = roots.find("BEGIN CERTIFICATE", at + 1))
    ++count;
  EXPECT_GT(count, 100u);
}

TEST(SignalingClient, ConnectFailures) {
  // A host that accepts TCP and then stays silent.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  auto silent_port = silent.local_endpoint().port();
  EXPECT_EQ(exchange(fmt::format("ws://127.0.0.1:{}/ws", silent_port), std::nullopt, {.timeout = 300ms}),
            "no answer within 300ms");
  EXPECT_EQ(
      exchange(fmt::format("wss://127.0.0.1:{}/ws", silent_port), std::string(95, 'A'), {.timeout = 300ms}),
      "no answer within 300ms");

  asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
  auto closed_port = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(exchange(fmt::format("ws://127.0.0.1:{}/ws", closed_port), std::nullopt), "Connection refused");

  EXPECT_EQ(exchange("http://127.0.0.1/ws", std::nullopt), "URL scheme must be ws or wss");
  EXPECT_EQ(exchange("ws://127.0.0.1:99999/ws", std::nullopt), "invalid port number in URL");
  EXPECT_EQ(exchange("ws:///ws", std::nullopt), "URL has no host");
}

// A connection kept by the test's task on a strand of the pool.
struct Open {
  std::shared_ptr<SignalingSocket> socket;
  std::shared_ptr<SocketItems> items;
};

template <class T>
T on_pool(asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(runtime::executor()), std::move(task), asio::use_future).get();
}

asio::awaitable<std::optional<Open>> open_and_say(std::string url, ConnectOptions options) {
  auto socket = co_await connect(url, std::nullopt, options);
  if (!socket) co_return std::nullopt;
  auto items = (*socket)->start_reader();
  auto written = co_await (*socket)->write_text("first");
  if (!written) co_return std::nullopt;
  co_return Open{*socket, items};
}

asio::awaitable<Result<>> write_one(std::shared_ptr<SignalingSocket> socket, std::string text) {
  co_return co_await socket->write_text(std::move(text));
}

// A server that keeps the connection but goes silent (no FIN, no pong, nothing read): the reader
// reports the failure once the idle bound has passed, pinging at half of it.
TEST(SignalingClient, ASilentServerFailsTheConnectionAtTheIdleBound) {
  WsPeer peer("silent");
  auto start = std::chrono::steady_clock::now();
  auto open = on_pool(open_and_say(fmt::format("ws://127.0.0.1:{}/ws", peer.port()), {.idle_timeout = 1s}));
  ASSERT_TRUE(open);
  auto end = open->items->recv_for(10s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<SocketFailed>(*end));
  EXPECT_EQ(std::get<SocketFailed>(*end).message, "The socket was closed due to a timeout");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
}

// A server that stops reading: the write that no longer goes out fails at the send bound, and the
// reader reports the same end.
TEST(SignalingClient, AWriteToAServerThatStopsReadingFailsAtTheSendBound) {
  WsPeer peer("silent");
  auto open = on_pool(open_and_say(fmt::format("ws://127.0.0.1:{}/ws", peer.port()),
                                   {.send_timeout = 500ms, .idle_timeout = 60s}));
  ASSERT_TRUE(open);
  const std::string big(std::size_t{1} << 20, 'x');
  std::string error;
  auto took = 0ms;
  for (int i = 0; i < 256 && error.empty(); ++i) {
    auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(asio::make_strand(runtime::executor()), write_one(open->socket, big),
                                 asio::use_future);
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "write " << i << " never ended";
    auto written = future.get();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!written) error = written.error().to_string();
  }
  EXPECT_EQ(error, "The socket was closed due to a timeout");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  auto end = open->items->recv_for(5s);
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<SocketFailed>(*end));
  EXPECT_EQ(std::get<SocketFailed>(*end).message, "The socket was closed due to a timeout");
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// A server that floods while the session does not read: the reader stops at the queue's bound, TCP
// pushes back on the server, and once the session reads again every text arrives, in order.
TEST(SignalingClient, AFloodWaitsInTheServersSocketNotInOurMemory) {
  WsPeer peer("flood");
  auto open = on_pool(open_and_say(fmt::format("ws://127.0.0.1:{}/ws", peer.port()), {}));
  ASSERT_TRUE(open);
  const long before = resident_kib();
  // 30 MB are on their way; loopback's socket buffers hold a few of them.
  EXPECT_EQ(peer.line(2s), "recv first");
  EXPECT_EQ(peer.line(2s), std::nullopt) << "the server got rid of its whole flood";
  EXPECT_LE(open->items->size(), 64u);
  EXPECT_LT(resident_kib() - before, 20 * 1024) << "KiB grown while not reading";
  for (int i = 0; i < 30000; ++i) {
    auto item = open->items->recv_for(10s);
    ASSERT_TRUE(item && std::holds_alternative<SocketText>(*item)) << "text " << i;
    ASSERT_EQ(std::get<SocketText>(*item).text.substr(0, 10), fmt::format("{:010d}", i));
  }
  EXPECT_EQ(peer.line(10s), "flooded");
}

}  // namespace
}  // namespace lumora::session
