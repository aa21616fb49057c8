// The server's own WebSocket framing checked by Beast itself over a loopback connection: the text
// frames that the batching layer writes are read by Beast's client across every size where the
// header or the fragmenting changes, and the frame limit follows frames that Beast's client wrote.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>

#include "ws_stream.hpp"

namespace lumora::signaling::detail {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using Client = websocket::stream<beast::tcp_stream>;

// A connected pair of sockets on 127.0.0.1.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  return {acceptor.accept(), std::move(client)};
}

// Runs `task` on `io` until it is done (at most 20 s) and rethrows what it threw.
void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  io.run_for(20s);
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
}

std::string pattern(std::size_t size) {
  std::string s(size, ' ');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The bytes of `append_text_frames` in order, the spliced payloads put in place.
std::string assembled(const std::string& out, const std::vector<Splice>& splices) {
  std::string bytes;
  std::size_t at = 0;
  for (const Splice& splice : splices) {
    bytes.append(out, at, splice.at - at);
    bytes.append(*splice.text, splice.begin, splice.size);
    at = splice.at;
  }
  bytes.append(out, at);
  return bytes;
}

TEST(WebSocketFrames, BeastReadsEveryTextTheServerFrames) {
  // Where the length field grows (125/126, 65535/65536) and where fragments split a message, and
  // a message larger than what the writer takes from its queue at a time. The server fragments at
  // 4096 bytes; larger fragments show the longer length fields.
  const std::vector<std::size_t> sizes{0,    1,    125,   126,   127,   4095,  4096,   4097,   8191,
                                       8192, 8193, 65535, 65536, 65537, 70000, 300000, 1 << 20};
  for (std::size_t fragment : {kWsFragment, std::size_t{65536}, std::size_t{1} << 20}) {
    asio::io_context io;
    auto [accepted, connected] = socket_pair(io);
    WsStream<beast::tcp_stream> server(beast::tcp_stream(std::move(accepted)));
    configure(server);
    Client client(beast::tcp_stream(std::move(connected)));
    websocket::permessage_deflate offer;
    offer.client_enable = true;
    client.set_option(offer);
    client.read_message_max(0);

    websocket::response_type response;
    std::vector<std::string> got;
    run(io, [&]() -> asio::awaitable<void> {
      co_await (server.async_accept(asio::use_awaitable) &&
                client.async_handshake(response, "127.0.0.1", "/ws", asio::use_awaitable));
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto text = std::make_shared<const std::string>(pattern(sizes[i]));
        if (fragment == kWsFragment) {
          server.next_layer().write_text(text);
        } else {
          std::string out;
          std::vector<Splice> splices;
          append_text_frames(out, splices, text, fragment);
          co_await asio::async_write(server.next_layer().next_layer(), asio::buffer(assembled(out, splices)),
                                     asio::use_awaitable);
        }
        // The WebSocket layer's own frames go into the same queue, between the texts (the larger
        // fragments bypass that queue, so they get none).
        if (fragment == kWsFragment && i == sizes.size() / 2)
          co_await server.async_ping({}, asio::use_awaitable);
      }
      co_await server.next_layer().drain(0);
      beast::flat_buffer buffer;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        buffer.clear();
        co_await client.async_read(buffer, asio::use_awaitable);
        EXPECT_TRUE(client.got_text());
        got.push_back(beast::buffers_to_string(buffer.data()));
      }
    }());

    EXPECT_EQ(response.result(), beast::http::status::switching_protocols);
    // The client offered per-message compression; the server declines it.
    EXPECT_EQ(response.count(beast::http::field::sec_websocket_extensions), 0u);
    ASSERT_EQ(got.size(), sizes.size()) << "fragment " << fragment;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(got[i], pattern(sizes[i])) << "size " << sizes[i] << ", fragment " << fragment;
  }
}

TEST(WebSocketFrames, FrameLimitFollowsBeastClientFrames) {
  asio::io_context io;
  auto [accepted, connected] = socket_pair(io);
  websocket::stream<beast::tcp_stream> server(beast::tcp_stream(std::move(accepted)));
  Client client(beast::tcp_stream(std::move(connected)));
  client.auto_fragment(false);  // one frame per message

  constexpr std::size_t kLimit = 65536;
  const std::vector<std::size_t> within{0, 1, 125, 126, 127, 65535, 65536};
  std::string wire;
  run(io, [&]() -> asio::awaitable<void> {
    co_await (server.async_accept(asio::use_awaitable) &&
              client.async_handshake("127.0.0.1", "/ws", asio::use_awaitable));
    for (std::size_t size : within)
      co_await client.async_write(asio::buffer(pattern(size)), asio::use_awaitable);
    co_await client.async_write(asio::buffer(pattern(kLimit + 1)), asio::use_awaitable);
    co_await client.async_ping({}, asio::use_awaitable);
    std::size_t expected = 0;
    for (std::size_t size : within) expected += size;
    // Masked headers: 6, 8 or 14 bytes.
    expected += (kLimit + 1) + 14 + 6;
    for (std::size_t size : within) expected += size < 126 ? 6 : 8;
    std::array<char, 65536> chunk;
    while (wire.size() < expected) {
      std::size_t n =
          co_await server.next_layer().socket().async_read_some(asio::buffer(chunk), asio::use_awaitable);
      wire.append(chunk.data(), n);
    }
  }());

  std::size_t last_frame = wire.size() - 6 - (kLimit + 1) - 14;
  for (std::size_t step : {1u, 3u, 7u, 4096u, 100000u}) {
    FrameLimit limit(kLimit);
    bool within_limit = true;
    std::size_t at = 0;
    for (; at < wire.size() && within_limit; at += step) {
      std::size_t end = std::min(wire.size(), at + step);
      within_limit = limit.feed({reinterpret_cast<const std::uint8_t*>(wire.data()) + at, end - at});
      // Every frame before the last one is within the limit.
      if (end <= last_frame) ASSERT_TRUE(within_limit) << "step " << step << " at " << at;
    }
    EXPECT_FALSE(within_limit) << "step " << step;
    EXPECT_FALSE(limit.feed({})) << "stays refused";
  }
}

}  // namespace
}  // namespace lumora::signaling::detail
