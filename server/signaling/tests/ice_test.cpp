// ICE answers checked by parties that are not ours: the TURN credentials by coturn, the SFU access
// token by python3-jwt.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <thread>

#include "lumora/core/clock.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/signaling/config.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::signaling {
namespace {
using namespace std::chrono_literals;
using testing::run;

// Binding to port 0 makes the system pick an unused port. The socket closes on return, which
// leaves the port free for turnserver to bind.
std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::address_v4::loopback(), 0});
  return socket.local_endpoint().port();
}

TEST(Ice, PayloadOrderAndTurnCredentialsFormat) {
  IceConfig ice;
  ice.stun_urls = {"stun:a", "stun:b"};
  ice.turn = TurnConfig{{"turn:t"}, "secret", 600s};
  ice.es_relay = protocol::EsRelayInfo{"relay.lan", 9000};
  auto payload = ice.payload("peer:1", std::nullopt);
  ASSERT_EQ(payload.servers->size(), 2u);
  const auto& turn = (*payload.servers)[1];
  // The username is the expiry in Unix seconds, a colon and the peer's name. The colon inside
  // "peer:1" becomes an underscore, so the first colon is the only separator.
  auto colon = turn.username->find(':');
  std::uint64_t expiry = std::stoull(turn.username->substr(0, colon));
  EXPECT_EQ(turn.username->substr(colon), ":peer_1");
  // The username counts seconds, the payload milliseconds.
  EXPECT_EQ(payload.expires_at, expiry * 1000);
  // The comparison is on the exact text, so it also fixes the order of the members and that the
  // absent SFU part is left out.
  EXPECT_EQ(json::to_json(payload),
            R"({"servers":[{"urls":["stun:a","stun:b"]},{"urls":["turn:t"],"username":")" + *turn.username +
                R"(","credential":")" + *turn.credential + R"("}],"expiresAt":)" +
                std::to_string(expiry * 1000) +
                R"(,"policy":"all","esRelay":{"host":"relay.lan","port":9000}})");
  // Taking the 600 s lifetime off the expiry gives back the issue time: 1700000600 would give
  // 1700000000. The same inputs must then yield the same pair, with no dependence on the clock.
  auto same = credentials_at("secret", 600, "peer:1", expiry - 600);
  EXPECT_EQ(same.username, *turn.username);
  EXPECT_EQ(same.credential, *turn.credential);
  // The credential is a base64 HMAC-SHA1: 20 bytes become 28 characters, padding included.
  EXPECT_EQ(same.credential.size(), 28u);

  // Without STUN or TURN the server list is still written, as an empty array, while `expiresAt`
  // disappears because no credential expires.
  IceConfig relay_only;
  relay_only.es_relay = protocol::EsRelayInfo{"h", 1};
  EXPECT_EQ(json::to_json(relay_only.payload("u", std::nullopt)),
            R"({"servers":[],"policy":"all","esRelay":{"host":"h","port":1}})");
}

TEST(Ice, CoturnAcceptsTheCredentialsUnderItsSecret) {
  auto port = std::to_string(free_udp_port());
  testing::Process turnserver({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                               "--listening-port=" + port, "--use-auth-secret", "--static-auth-secret=shared",
                               "--realm=lumora", "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout"},
                              {.quiet = true});
  std::uint64_t now = unix_millis() / 1000;
  // `timeout` stops the client after 10 s, before the 15 s limit of `run` is reached.
  auto allocate = [&](const TurnCredentials& c) {
    return run({"timeout", "10", "turnutils_uclient", "-n", "1", "-m", "1", "-l", "100", "-u", c.username,
                "-w", c.credential, "-p", port, "-e", "127.0.0.1", "127.0.0.1"},
               {}, 15s)
        .out;
  };
  auto good = credentials_at("shared", 600, "0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01", now);
  // Accepted credentials get as far as binding a channel to the loopback peer, which coturn's
  // default policy then forbids; refused ones end at the allocation.
  constexpr std::string_view kAllocated = "channel bind";
  constexpr std::string_view kRefused = "Cannot complete Allocation";
  std::string out;
  // turnserver may not be listening yet, so the client is repeated with 100 ms pauses. Either text
  // ends the wait, since both show that the server has answered.
  for (int attempt = 0; attempt < 50; ++attempt) {
    out = allocate(good);
    if (out.find(kAllocated) != std::string::npos || out.find(kRefused) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(out.find(kAllocated), std::string::npos) << out;
  EXPECT_EQ(out.find(kRefused), std::string::npos) << out;
  // Only the secret matters for this refusal: time and lifetime are those of the accepted pair. No
  // retry is needed, as the server has answered by now.
  EXPECT_NE(allocate(credentials_at("other", 600, "peer", now)).find(kRefused), std::string::npos);
}

TEST(Ice, SfuTokenVerifiesWithPyJwt) {
  SfuConfig sfu{"wss://sfu.lan", "key-1", "sfu secret", 300};
  // The two roles get opposite rights: a pc may publish but not subscribe, a tv the reverse.
  for (auto role : {protocol::Role::pc, protocol::Role::tv}) {
    auto info = sfu.issue("123456", "0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01", role);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->room, "lm-123456");
    // `jwt.decode` checks signature, issuer and validity times. The script then compares the
    // expiry with `expires_at` in milliseconds and expects a span of 310 s, ten more than the
    // configured 300. Both times change with each run, so they are deleted before the remaining
    // claims are printed. A failed check prints no claims, which makes the comparison below fail
    // too.
    auto checked = run({"/usr/bin/python3", "-c",
                        "import jwt, json, sys\n"
                        "c = jwt.decode(sys.argv[1], 'sfu secret', algorithms=['HS256'], issuer='key-1')\n"
                        "assert c['exp'] * 1000 == int(sys.argv[2]) and c['exp'] - c['nbf'] == 310\n"
                        "del c['exp'], c['nbf']\n"
                        "print(json.dumps(c, separators=(',', ':')))\n",
                        info->token, std::to_string(*info->expires_at)});
    bool pc = role == protocol::Role::pc;
    EXPECT_EQ(checked.out,
              std::string(R"({"iss":"key-1","sub":"0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01",)") +
                  R"("name":"0b9e1f53-4f5a-4e43-9c3e-3f1f8e6a8a01","video":{"room":"lm-123456",)" +
                  R"("roomJoin":true,"canPublish":)" + (pc ? "true" : "false") + R"(,"canSubscribe":)" +
                  (pc ? "false" : "true") + R"(,"canPublishData":false}})" + "\n");
  }
  // An issue time of 5 s is smaller than the ten extra seconds in the span above; a token must
  // come out even so.
  auto early = sfu.issue_at("1", "id", protocol::Role::tv, 5);
  EXPECT_NE(early->token.find('.'), std::string::npos);
}

}  // namespace
}  // namespace lumora::signaling
