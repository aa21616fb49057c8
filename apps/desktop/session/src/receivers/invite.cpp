// The invitation exchange: one JSON line to the receiver, one line back, under one time limit.

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>

#include "lumora/core/utf8.hpp"
#include "lumora/session/receivers.hpp"
#include "receivers/address.hpp"

namespace lumora::session::receivers {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `text[i]` and its length, or length 0 when the bytes there are not
// UTF-8 (overlong forms included; surrogates and values past U+10FFFF pass, but are no white space).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > text.size()) return {0, 0};
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len]) return {0, 0};
  return {cp, len};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// One line as read: up to and including the first line feed, or everything up to the end of the
// stream; `too_long` when more than kMaxReplyLine bytes came before any line feed.
struct Line {
  std::string bytes;
  bool too_long = false;
};

asio::awaitable<expected<Line, std::string>> exchange(ip::tcp::socket& socket, const ip::tcp::endpoint& to,
                                                      Invite& invite) {
  if (auto [ec] = co_await socket.async_connect(to, kAwait); ec) co_return unexpected(ec.message());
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
      line.too_long = line.bytes.size() - 1 > kMaxReplyLine;
      break;
    }
    line.bytes.append(got);
    if (line.bytes.size() > kMaxReplyLine) {
      line.too_long = true;
      break;
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return unexpected(ec.message());
  }
  if (line.too_long) line.bytes.resize(kMaxReplyLine);
  co_return line;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [cp, len] = code_point_at(text, 0);
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // A code point is at most four bytes: find where the last one starts.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [cp, len] = code_point_at(text, start);
    if (len == 0 || start + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

json::Expected<InviteReply> decode_reply(std::string_view line) {
  return json::decode_text<InviteReply>(trim_white_space(line), json::kText);
}

expected<ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  const auto invalid = unexpected<std::string>("invalid socket address syntax");
  std::string host;
  std::string_view port_text;
  int family = AF_INET;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    family = AF_INET6;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return invalid;
  if (family == AF_INET) {
    std::array<unsigned char, 4> bytes;
    if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return invalid;
    return ip::tcp::endpoint(ip::address_v4(bytes), *port);
  }
  std::array<unsigned char, 16> bytes;
  if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return invalid;
  return ip::tcp::endpoint(ip::address_v6(bytes), *port);
}

std::string endpoint_text(const ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string compact_duration(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  // The whole units and the rest in the unit's fraction digits, trailing zeros dropped.
  const auto decimal = [](std::uint64_t whole, std::uint64_t rest, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (rest != 0) {
      std::string fraction = fmt::format("{:0{}}", rest, digits);
      while (fraction.ends_with('0')) fraction.pop_back();
      out += '.';
      out += fraction;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "µs");
  return decimal(ns, 0, 0, "ns");
}

asio::awaitable<Result<InviteReply>> invite(ip::tcp::endpoint receiver, Invite invite,
                                            std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  auto outcome = co_await (exchange(socket, receiver, invite) || timer.async_wait(kAwait));
  boost::system::error_code ignored;
  socket.close(ignored);

  const std::string to = endpoint_text(receiver);
  if (outcome.index() == 1) co_return fail("телевизор {} не ответил за {}", to, compact_duration(limit));
  auto& line = std::get<0>(outcome);
  if (!line) co_return fail("телевизор {}: {}", to, line.error());
  if (line->too_long)
    co_return fail("непонятный ответ телевизора «{}»: reply line longer than {} bytes",
                   trim_white_space(utf8_lossy(line->bytes)), kMaxReplyLine);
  if (!is_utf8(line->bytes)) co_return fail("телевизор {}: stream did not contain valid UTF-8", to);
  const std::string_view trimmed = trim_white_space(line->bytes);
  auto reply = decode_reply(trimmed);
  if (!reply) co_return fail("непонятный ответ телевизора «{}»: {}", trimmed, reply.error().to_string());
  co_return std::move(*reply);
}

}  // namespace lumora::session::receivers
