// The invitation exchange: one JSON line to the receiver, one line back, under one time limit.

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "lumora/core/text.hpp"
#include "lumora/core/url.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/session/receivers.hpp"
#include "receivers/address.hpp"

namespace lumora::session::receivers {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes each operation hand back its error code in a tuple instead of throwing, so failures travel
// as ordinary return values through `exchange`.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One line as read: up to and including the first line feed, or everything up to the end of the
// stream; `too_long` when more than kMaxReplyLine bytes came before any line feed.
struct Line {
  std::string bytes;
  bool too_long = false;
};

// Connects, sends the invitation and collects the reply, with no time limit of its own: `invite`
// races it against a timer. `socket` and `invite` are references, so the caller's frame must keep
// both alive until this coroutine has ended.
asio::awaitable<expected<Line, std::string>> exchange(ip::tcp::socket& socket, const ip::tcp::endpoint& to,
                                                      Invite& invite) {
  if (auto [ec] = co_await socket.async_connect(to, kAwait); ec) co_return unexpected(ec.message());
  // An empty host means "this machine as the receiver sees it". The connected socket knows which
  // local address the route uses, so this has to come after the connect and before the line is
  // serialized.
  if (invite.host.empty()) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) co_return unexpected(ec.message());
    invite.host = without_scope(local.address()).to_string();
  }
  std::string text = json::to_json(invite);
  text += '\n';
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kAwait); ec)
    co_return unexpected(ec.message());

  Line line;
  std::array<char, 2048> chunk;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
    const std::string_view got(chunk.data(), n);
    if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
      line.bytes.append(got.substr(0, lf + 1));
      // The line feed is not counted: a reply of exactly kMaxReplyLine bytes followed by one still
      // passes.
      line.too_long = line.bytes.size() - 1 > kMaxReplyLine;
      break;
    }
    line.bytes.append(got);
    if (line.bytes.size() > kMaxReplyLine) {
      line.too_long = true;
      break;
    }
    // The end of the stream also ends the line, so a reply without a line feed is accepted. If
    // nothing came at all, the empty line goes on to the decoder.
    if (ec == asio::error::eof) break;
    if (ec) co_return unexpected(ec.message());
  }
  // The last chunk may have overshot the limit; cutting it bounds what the error message quotes.
  if (line.too_long) line.bytes.resize(kMaxReplyLine);
  co_return line;
}

}  // namespace

json::Expected<InviteReply> decode_reply(std::string_view line) {
  return json::decode_text<InviteReply>(trim_white_space(line), json::kText);
}

expected<ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  const auto invalid = unexpected<std::string>("invalid socket address syntax");
  const auto read = read_host_port(text);
  if (!read || !read->port) return invalid;
  // The brackets, not the address, tell the family: "[1.2.3.4]:80" is no IPv6 address.
  if (!text.starts_with('[')) {
    std::array<unsigned char, 4> bytes;
    if (inet_pton(AF_INET, read->host.c_str(), bytes.data()) != 1) return invalid;
    return ip::tcp::endpoint(ip::address_v4(bytes), *read->port);
  }
  std::array<unsigned char, 16> bytes;
  if (inet_pton(AF_INET6, read->host.c_str(), bytes.data()) != 1) return invalid;
  return ip::tcp::endpoint(ip::address_v6(bytes), *read->port);
}

std::string endpoint_text(const ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<Result<InviteReply>> invite(ip::tcp::endpoint receiver, Invite invite,
                                            std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  // The first side to finish decides and the other is cancelled. A failed exchange returns its
  // error as a value, so it also wins the race at once instead of waiting for the timer. Index 1
  // means the time ran out.
  auto outcome = co_await (exchange(socket, receiver, invite) || timer.async_wait(kAwait));
  boost::system::error_code ignored;
  socket.close(ignored);

  const std::string to = endpoint_text(receiver);
  if (outcome.index() == 1) co_return fail("телевизор {} не ответил за {}", to, duration_text(limit));
  auto& line = std::get<0>(outcome);
  if (!line) co_return fail("телевизор {}: {}", to, line.error());
  // Tested before the UTF-8 check because the cut may have split a character; the lossy conversion
  // keeps the quoted text printable.
  if (line->too_long)
    co_return fail("непонятный ответ телевизора «{}»: reply line longer than {} bytes",
                   trim_white_space(utf8_lossy(line->bytes)), kMaxReplyLine);
  if (!is_utf8(line->bytes)) co_return fail("телевизор {}: stream did not contain valid UTF-8", to);
  // A view into `outcome`, which has to stay unchanged until the error message below is built.
  const std::string_view trimmed = trim_white_space(line->bytes);
  auto reply = decode_reply(trimmed);
  if (!reply) co_return fail("непонятный ответ телевизора «{}»: {}", trimmed, reply.error().to_string());
  co_return std::move(*reply);
}

}  // namespace lumora::session::receivers
