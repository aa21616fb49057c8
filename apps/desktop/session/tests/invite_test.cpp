// The invitation exchange against scripted receivers on loopback: the line sent, every kind of
// answer (accept, refuse, silence, garbage, over-long, cut short, not UTF-8) and the helpers its
// texts are made of.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lumora/core/runtime.hpp"
#include "lumora/session/receivers.hpp"
#include "scripted_receiver.hpp"

namespace lumora::session::receivers {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using test::ScriptedReceiver;
using test::send_all;
using test::wait_closed;

// Spawns the invite coroutine on the shared pool and blocks the test thread on its future, so the
// exchange is over when this returns. The scripts and locals that the tests capture by reference
// rely on that.
Result<InviteReply> run_invite(ip::tcp::endpoint to, Invite inv, std::chrono::milliseconds limit = 5s) {
  return asio::co_spawn(runtime::pool(), invite(to, std::move(inv), limit), asio::use_future).get();
}

Invite sample() { return Invite{1, "1234", "", 8080, "555111", false, "Мой ПК"}; }

TEST(Invite, SendsOneLineWithTheConnectionsOwnAddress) {
  ScriptedReceiver tv([](int fd) { send_all(fd, "{\"ok\":true}\n"); });
  ASSERT_TRUE(run_invite(tv.endpoint(), sample()));
  EXPECT_EQ(
      tv.received(),
      "{\"v\":1,\"code\":\"1234\",\"host\":\"127.0.0.1\",\"port\":8080,\"room\":\"555111\",\"tls\":false,"
      "\"name\":\"Мой ПК\"}\n");

  // A host already set is sent as it is, and an absent name is left out.
  ScriptedReceiver other([](int fd) { send_all(fd, "{\"ok\":true}\n"); });
  // The host differs from the loopback address of the connection, so finding it in the line shows
  // that a given host is not overwritten. The empty code is still sent as a key, while the absent
  // name drops its key.
  Invite given{1, "", "192.0.2.1", 1, "7", false, std::nullopt};
  ASSERT_TRUE(run_invite(other.endpoint(), given));
  EXPECT_EQ(other.received(),
            "{\"v\":1,\"code\":\"\",\"host\":\"192.0.2.1\",\"port\":1,\"room\":\"7\",\"tls\":false}\n");
}

TEST(Invite, EveryKindOfAnswer) {
  struct Case {
    const char* what;
    std::string answer;  // sent after the invitation line, then the receiver closes
    // Empty means the exchange must fail with the text in `error`; when a reply is set, `error` is
    // not looked at.
    std::optional<InviteReply> want;
    std::string error;  // "@" stands for the receiver's address
  };
  // 23 is the length of the JSON around the reason: 21 characters up to and including its opening
  // quote, 2 for the closing quote and brace. The line without its line feed is then exactly
  // kMaxReplyLine long, the last length still accepted.
  const std::string exactly_full =
      "{\"ok\":false,\"error\":\"" + std::string(kMaxReplyLine - 23, 'x') + "\"}";
  ASSERT_EQ(exactly_full.size(), kMaxReplyLine);
  // Text after the first line feed is ignored, but a second value on the same line is an error.
  // The columns count characters of the line: in {"ok":true} {"ok":false} the first value takes
  // 11, the space is 12, and the second brace is reported at 13. A close without a byte is parsed
  // as an empty line, hence column 0. An over-long line is quoted up to kMaxReplyLine characters,
  // and bytes that aren't UTF-8 give an error with the receiver's address instead of a quote.
  const Case cases[] = {
      {"accepted, further keys ignored", "{\"ok\":true,\"name\":\"TV\",\"extra\":{\"a\":[1]}}\nmore",
       InviteReply{true, std::nullopt, "TV", std::nullopt}, ""},
      {"refused with a reason", "{\"ok\":false,\"error\":\"неверный код\",\"platform\":\"androidtv\"}\n",
       InviteReply{false, "неверный код", std::nullopt, "androidtv"}, ""},
      {"refused with an empty reason", "{\"ok\":false,\"error\":\"\"}\n",
       InviteReply{false, "", std::nullopt, std::nullopt}, ""},
      {"nulls mean absent", "{\"ok\":false,\"error\":null,\"name\":null}\n", InviteReply{}, ""},
      {"no line feed before the end", "{\"ok\":true}", InviteReply{true}, ""},
      {"white space around it", " \t{\"ok\":true}\u00a0\r\n", InviteReply{true}, ""},
      {"a full line of the longest length", exactly_full + "\n",
       InviteReply{false, std::string(kMaxReplyLine - 23, 'x'), std::nullopt, std::nullopt}, ""},
      {"closed without answering", "", std::nullopt,
       "непонятный ответ телевизора «»: EOF while parsing a value at line 1 column 0"},
      {"garbage", "hello\n", std::nullopt,
       "непонятный ответ телевизора «hello»: expected value at line 1 column 1"},
      {"no ok", "{\"error\":\"x\"}\n", std::nullopt,
       "непонятный ответ телевизора «{\"error\":\"x\"}»: missing field `ok` at line 1 column 13"},
      {"ok of the wrong type", "{\"ok\":\"yes\"}\n", std::nullopt,
       "непонятный ответ телевизора «{\"ok\":\"yes\"}»: invalid type: string \"yes\", expected a boolean at "
       "line 1 column 11"},
      {"two values", "{\"ok\":true} {\"ok\":false}\n", std::nullopt,
       "непонятный ответ телевизора «{\"ok\":true} {\"ok\":false}»: trailing characters at line 1 column 13"},
      {"over-long", std::string(kMaxReplyLine + 1, 'y') + "\n", std::nullopt,
       "непонятный ответ телевизора «" + std::string(kMaxReplyLine, 'y') +
           "»: reply line longer than 4096 bytes"},
      {"not UTF-8", "{\"ok\":true,\"name\":\"\xff\"}\n", std::nullopt,
       "телевизор @: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Puts the case's name into the failure messages. The ASSERTs below leave the whole test, so a
    // failed one also skips the cases after it.
    SCOPED_TRACE(c.what);
    ScriptedReceiver tv([&](int fd) { send_all(fd, c.answer); });
    auto reply = run_invite(tv.endpoint(), sample());
    if (c.want) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, *c.want);
    } else {
      ASSERT_FALSE(reply);
      std::string want = c.error;
      // The receiver's port is known only once it is listening, so the table holds a placeholder
      // that is filled in here.
      if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, tv.addr());
      EXPECT_EQ(reply.error().to_string(), want);
    }
  }
}

TEST(Invite, OverLongReplyIsRefusedWithoutWaitingForTheRest) {
  // The receiver keeps the connection open after 5000 bytes without a line feed.
  ScriptedReceiver tv([](int fd) {
    // 5000 bytes are more than the 4096 a line may have, and no line feed follows, so a reader
    // that waits for one would sit here until its time limit.
    send_all(fd, std::string(5000, 'z'));
    wait_closed(fd);
  });
  const auto begin = std::chrono::steady_clock::now();
  auto reply = run_invite(tv.endpoint(), sample(), 5s);
  ASSERT_FALSE(reply);
  // Just the end is compared, since the text before it quotes the long run of z.
  EXPECT_TRUE(reply.error().to_string().ends_with("»: reply line longer than 4096 bytes"));
  // Stays below the 5s limit passed above, so an exchange that ended by running out of time would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
}

TEST(Invite, SilenceAndRefusedConnectionsFailWithTheirTexts) {
  ScriptedReceiver silent([](int fd) { wait_closed(fd); });
  const auto begin = std::chrono::steady_clock::now();
  auto reply = run_invite(silent.endpoint(), sample(), 300ms);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "телевизор " + silent.addr() + " не ответил за 300ms");
  // The lower bound shows that the full limit was waited out; the upper one leaves room for a slow
  // machine while still catching a limit that isn't applied.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(silent.received().empty());  // the line was sent before the silence

  // A port nobody listens on: take one and let it go.
  std::uint16_t port = 0;
  {
    // The inner scope destroys this receiver before the next connection attempt; only its port
    // number is kept.
    ScriptedReceiver gone([](int) {});
    port = gone.endpoint().port();
    run_invite(gone.endpoint(), sample());
  }
  auto refused = run_invite({ip::make_address_v4("127.0.0.1"), port}, sample());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), fmt::format("телевизор 127.0.0.1:{}: Connection refused", port));
}

TEST(SocketAddress, ParsesIpv4AndBracketedIpv6Only) {
  // Each text must survive parsing and printing unchanged. Ports 0 and 65535 are the two ends of
  // the range.
  const std::pair<const char*, const char*> good[] = {
      {"192.168.1.20:47000", "192.168.1.20:47000"},
      {"[::1]:9000", "[::1]:9000"},
      {"[2001:db8::1]:0", "[2001:db8::1]:0"},
      {"10.0.0.7:65535", "10.0.0.7:65535"},
  };
  for (const auto& [text, shown] : good) {
    auto e = parse_socket_address(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(endpoint_text(*e), shown);
  }
  // An IPv6 address without brackets is refused because its last group can't be told from a port:
  // fe80::1:47000 is a valid address by itself. The others cover names, a missing or signed port,
  // 65536 as one past the range, a leading zero, three octets, a missing colon and a scope id.
  for (const char* bad :
       {"fe80::1:47000", "::1:9000", "tv.local:47000", "10.0.0.7", "10.0.0.7:", "10.0.0.7:65536",
        "10.0.0.7:+80", "010.0.0.7:80", "1.2.3:80", "[::1]9000", "[fe80::1%2]:80", ":80", ""}) {
    auto e = parse_socket_address(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error(), "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace lumora::session::receivers
