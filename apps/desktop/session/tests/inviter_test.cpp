// The session side of an invitation: the registration wait, the LAN and TLS refusals, the
// receiver's address, the values of the line, and how a reply is settled.

#include "lumora/session/inviter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "lumora/core/runtime.hpp"
#include "lumora/session/session.hpp"
#include "scripted_receiver.hpp"

namespace lumora::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using receivers::InviteReply;

// Short enough to keep the tests quick, yet the registration wait spans 20 poll intervals, so
// repeated looks can be told from a single one.
constexpr InviteTiming kQuick{.registration_wait = 400ms, .poll = 20ms, .exchange = 2s};

// Waits for the coroutine's result, so a `look` that captures the caller's locals by reference
// stays valid for the whole call.
Result<InviteReply> run(std::function<InviteTarget()> look, receivers::Receiver receiver,
                        std::string code = "1234", std::string device = "PC") {
  return asio::co_spawn(runtime::pool(),
                        invite_receiver(std::move(look), std::move(device), std::move(receiver),
                                        std::move(code), kQuick),
                        asio::use_future)
      .get();
}

// Host and port are those of the scripted receiver, so the invitation lands on its loopback
// socket.
receivers::Receiver at(const test::ScriptedReceiver& tv) {
  return {"TV._lumora._tcp.local.", "TV", "127.0.0.1", tv.endpoint().port(), "androidtv", std::nullopt};
}

TEST(InviteReceiver, WaitsForTheRegistrationThenSendsTheSessionsValues) {
  test::ScriptedReceiver tv([](int fd) { test::send_all(fd, "{\"ok\":true}\n"); });
  // Atomic because `look` runs on a pool thread while the test reads the count from its own.
  std::atomic<int> looks{0};
  auto look = [&] {
    // Registered on the fourth look.
    if (++looks < 4) return InviteTarget{std::nullopt, "ws://10.0.0.2:9000/ws"};
    return InviteTarget{"482913", "ws://10.0.0.2:9000/ws"};
  };
  const auto begin = std::chrono::steady_clock::now();
  // The white space around the code, the no-break space included, must be gone from the line sent.
  auto reply = run(look, at(tv), " \u00a01234\t", "Мой ПК");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->ok);
  // No further look follows the one that found the room.
  EXPECT_EQ(looks, 4);
  // Four looks have three pauses of 20ms between them, so at least 60ms pass.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 60ms);
  EXPECT_EQ(
      tv.received(),
      "{\"v\":1,\"code\":\"1234\",\"host\":\"127.0.0.1\",\"port\":9000,\"room\":\"482913\",\"tls\":false,"
      "\"name\":\"Мой ПК\"}\n");

  test::ScriptedReceiver empty_code([](int fd) { test::send_all(fd, "{\"ok\":false}\n"); });
  auto refused = run([] { return InviteTarget{"1", "ws://h:1/ws"}; }, at(empty_code), "   ");
  // A refusal by the receiver is still a successful exchange: the result holds a reply whose `ok`
  // is false. Turning that into an error is left to settle_reply. The code of blanks is sent as an
  // empty string, not rejected.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(empty_code.received().find("\"code\":\"\","), std::string::npos);
}

TEST(InviteReceiver, GivesUpWhenTheSessionNeverRegisters) {
  std::atomic<int> looks{0};
  const auto begin = std::chrono::steady_clock::now();
  auto reply = run(
      [&] {
        ++looks;
        return InviteTarget{std::nullopt, "ws://10.0.0.2:9000/ws"};
      },
      receivers::Receiver{"x", "x", "127.0.0.1", 1, std::nullopt, std::nullopt});
  // The error expected below is the registration one, not a connection failure, so the wait has to
  // end before port 1 is tried.
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "сессия ещё не зарегистрирована в сигналинге");
  EXPECT_GE(took, kQuick.registration_wait);
  EXPECT_LT(took, 3s);
  EXPECT_GE(looks, 3);  // looked again and again, not once at the start and once at the end
}

TEST(InviteReceiver, RefusesSessionsReceiversCannotReachAndBadAddresses) {
  constexpr const char* kLan = "приглашение работает только в режиме локальной сети";
  constexpr const char* kTls =
      "для Android TV сессию нужно запустить без TLS (приёмник пока не проверяет сертификат ПК)";
  struct Case {
    std::optional<std::string> url;
    std::string host;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1", kLan},
      {"wss://192.168.1.5:8443/ws", "127.0.0.1", kTls},
      {"wss://[::1]:8443/ws", "127.0.0.1", kTls},
      {"ws://signal.example.com/ws", "127.0.0.1", kLan},
      {"wss://signal.example.com/ws", "127.0.0.1", kLan},
      {"https://192.168.1.5:8443/ws", "127.0.0.1", kLan},
      {"ws://192.168.1.5:/ws", "127.0.0.1", kLan},
      {"ws://192.168.1.5:+/ws", "127.0.0.1", kLan},
      {"ws://192.168.1.5:84x3/ws", "127.0.0.1", kLan},
      {"ws://192.168.1.5:65536/ws", "127.0.0.1", kLan},
      {"ws//192.168.1.5:8443/ws", "127.0.0.1", kLan},
      {"ws://192.168.1.5:8443/ws", "fe80::1", "адрес телевизора fe80::1: invalid socket address syntax"},
      {"ws://192.168.1.5:8443/ws", "tv.local", "адрес телевизора tv.local: invalid socket address syntax"},
      {"ws://192.168.1.5:8443/ws", "", "адрес телевизора : invalid socket address syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("no url") + " " + c.host);
    auto reply = run(
        [&] {
          // The room is set from the first look, so no case spends the registration wait.
          return InviteTarget{"123456", c.url};
        },
        receivers::Receiver{"x", "x", c.host, 47000, "webos", std::nullopt});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(), c.error);
  }
}

TEST(InviteReceiver, PortComesFromTheFirstUrlInEitherAddressForm) {
  // The host part isn't checked, a plus sign before the port is accepted, and the path may be
  // missing or different. parse_socket_address is stricter and refuses such a sign.
  for (const char* url : {"ws://[::1]:9000/ws", "ws://192.168.1.5:+9000", "ws://h:9000/other/path"}) {
    test::ScriptedReceiver tv([](int fd) { test::send_all(fd, "{\"ok\":true}\n"); });
    auto reply = run([&] { return InviteTarget{"1", url}; }, at(tv));
    ASSERT_TRUE(reply) << url << ": " << reply.error();
    EXPECT_NE(tv.received().find("\"port\":9000,"), std::string::npos) << url;
  }
}

// The session's own inviter reads its shared status afresh at each look: the pair code before the
// room code, the first signaling URL.
TEST(Inviter, ReadsTheSessionsStatusAsTheRunTaskWritesIt) {
  struct Case {
    std::optional<std::string> room;
    std::optional<std::string> pair_code;
    const char* sent;
  };
  // With both codes set the pair code wins; with one set, that one is sent, whichever it is.
  for (const Case& c : {Case{"111111", "222222", "222222"}, Case{"111111", std::nullopt, "111111"},
                        Case{std::nullopt, "333333", "333333"}}) {
    auto status = std::make_shared<SharedStatus>();
    // The second URL differs in port and scheme, so using it would show up as a wrong port or as
    // the TLS refusal.
    status->update([](Status& s) { s.ws_urls = {"ws://10.0.0.2:9100/ws", "wss://10.0.0.3:9200/ws"}; });
    Inviter inviter("Desk", status);
    test::ScriptedReceiver tv([](int fd) { test::send_all(fd, "{\"ok\":true}\n"); });
    // The codes appear 150ms after the thread starts, so the inviter, reading the same status
    // object, has to find them by looking again.
    std::thread registration([&] {
      std::this_thread::sleep_for(150ms);
      // Both codes go in with one update. Set in two, a look in between could find the room code
      // alone and send 111111 where 222222 is expected.
      status->update([&](Status& s) {
        s.room = c.room;
        s.pair_code = c.pair_code;
      });
    });
    auto reply = asio::co_spawn(runtime::pool(), inviter.invite(at(tv), "0000"), asio::use_future).get();
    // Joined before the ASSERT, which may return from the test: destroying a thread that is still
    // joinable ends the program.
    registration.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(tv.received(), fmt::format("{{\"v\":1,\"code\":\"0000\",\"host\":\"127.0.0.1\",\"port\":9100,"
                                         "\"room\":\"{}\",\"tls\":false,\"name\":\"Desk\"}}\n",
                                         c.sent));
  }
}

TEST(SettleReply, AcceptedOrTheReceiversReasonOrTheGeneralRefusal) {
  // The error text carried by an accepted reply doesn't matter; `ok` decides.
  EXPECT_TRUE(settle_reply(InviteReply{true, "ignored"}));
  // An empty reason is kept as an empty text; the general refusal stands in only when the reason
  // is absent.
  const std::pair<InviteReply, const char*> refusals[] = {
      {InviteReply{false, "неверный код"}, "неверный код"},
      {InviteReply{false, ""}, ""},
      {InviteReply{false}, "телевизор отклонил приглашение"},
  };
  for (const auto& [reply, text] : refusals) {
    auto settled = settle_reply(reply);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().to_string(), text);
  }
}

}  // namespace
}  // namespace lumora::session
