// The es-stream relay end to end: the test host with a relay listener, session tokens obtained
// over its WebSocket, and plain TCP clients on the relay (python3), plus the relay's own start
// failure and shutdown bound.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "lumora/core/uuid.hpp"
#include "support.hpp"

namespace lumora::signaling {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::run;

// The test host with a relay on loopback, and the relay scenarios run against it.
struct RelayHost {
  explicit RelayHost(std::vector<std::string> relay_flags)
      : server([&] {
          relay_flags.insert(relay_flags.begin(), {"--relay-bind", "127.0.0.1:0"});
          return test::host(relay_flags, "info,lumora_signaling::ws=error,lumora_signaling::http=error");
        }()) {
    static const std::regex kRelay(R"(es-stream relay слушает local_addr=127\.0\.0\.1:(\d+))");
    while (auto line = server.read_line(10s)) {
      std::smatch m;
      if (std::regex_search(*line, m, kRelay)) {
        relay_port = m[1];
        break;
      }
    }
    listening = test::wait_listening(server);
  }
  bool ready() const { return !relay_port.empty() && listening; }
  testing::RunResult scenarios(std::vector<std::string> names, std::chrono::seconds limit) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  LUMORA_RELAY_SCENARIOS,
                                  "ws://" + listening->addr + "/ws",
                                  "http://" + listening->addr + "/metrics",
                                  "127.0.0.1",
                                  relay_port};
    argv.insert(argv.end(), names.begin(), names.end());
    return run(argv, {}, limit);
  }

  testing::Process server;
  std::string relay_port;
  std::optional<test::Listening> listening;
};

TEST(Relay, PairsCopiesRefusesAndTimesOut) {
  RelayHost host({"--relay-handshake-ms", "1000", "--relay-pair-ms", "1000", "--relay-idle-ms", "300"});
  ASSERT_TRUE(host.ready());
  auto& server = host.server;
  auto result = host.scenarios({}, 80s);
  EXPECT_EQ(result.status, 0) << result.out;
  // The pair that copied data logs what went each way: the hello's trailing bytes and the blob, and
  // the four bytes back.
  bool logged = false;
  while (auto line = server.read_line(5s)) {
    if (line->find("relay: поток закончился") == std::string::npos) continue;
    logged = line->ends_with(R"x(result="Transferred(pc_to_tv=1048597, tv_to_pc=4)")x");
    if (logged) break;
  }
  EXPECT_TRUE(logged);
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_for(5s), 0);
}

// With an idle limit far beyond it, a side that takes nothing ends the run within the relay's
// write bound: its partner is free for the next connection.
TEST(Relay, ASideThatTakesNothingEndsTheRun) {
  RelayHost host({"--relay-idle-ms", "20000"});
  ASSERT_TRUE(host.ready());
  auto& server = host.server;
  auto result = host.scenarios({"stalled_side"}, 40s);
  EXPECT_EQ(result.status, 0) << result.out;
  bool logged = false;
  while (auto line = server.read_line(5s)) {
    logged = line->find("relay: сторона ничего не приняла") != std::string::npos &&
             line->find("role=tv limit=5s") != std::string::npos;
    if (logged) break;
  }
  EXPECT_TRUE(logged);
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_for(5s), 0);
}

TEST(Relay, TakenPortFailsTheStartAndShutdownIsPrompt) {
  Config first;
  first.relay = RelayConfig{};
  auto running = test::start(first);
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->relay_addr());
  Config second;
  second.relay = RelayConfig{*running->relay_addr()};
  auto refused = test::start(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Address already in use");
  auto started = std::chrono::steady_clock::now();
  test::stop(std::move(*running));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// Joiners whose paired ack cannot be written (they reset the connection right after their hello)
// cancel the hand-over at about the moment their waiter's pair timeout fires; others try to pair
// and leave. Run under ASan, a hand-over that outlives either side shows up as a use after free.
TEST(Relay, CancelledHandOversRacingPairTimeouts) {
  Config config;
  config.relay = RelayConfig{};
  config.relay->pair_timeout = 20ms;
  auto server = test::start(config);
  ASSERT_TRUE(server) << server.error();
  const auto relay = *server->relay_addr();
  const auto& tokens = *server->shared()->tokens;
  auto hello = [&](const std::string& room, protocol::Role role) {
    auto issued = tokens.issue(Uuid::new_v4(), room, role);
    return fmt::format(R"({{"v":1,"role":"{}","token":"{}"}})"
                       "\n",
                       role == protocol::Role::pc ? "pc" : "tv", issued->token);
  };

  constexpr int kWorkers = 8;
  constexpr int kRounds = 60;
  std::atomic<int> waited{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      asio::io_context io;
      std::mt19937 random(static_cast<unsigned>(w));
      std::uniform_int_distribution<int> delay_us(0, 24000);
      for (int round = 0; round < kRounds; ++round) {
        std::string room = fmt::format("stress-{}-{}", w, round);
        boost::system::error_code ec;
        tcp::socket waiter(io);
        waiter.connect(relay, ec);
        if (ec) continue;
        asio::write(waiter, asio::buffer(hello(room, protocol::Role::tv)), ec);
        std::string line;
        asio::read_until(waiter, asio::dynamic_buffer(line), '\n', ec);
        // The refusal may already have followed the ack into the buffer.
        if (!ec && line.starts_with("{\"ok\":true,\"paired\":false}\n")) ++waited;
        bool pairs = round % 4 == 0;
        if (!pairs) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        tcp::socket joiner(io);
        joiner.connect(relay, ec);
        if (!ec) {
          asio::write(joiner, asio::buffer(hello(room, protocol::Role::pc)), ec);
          if (pairs) {
            // Paired, or late: a waiter of its own then.
            std::string ack;
            asio::read_until(joiner, asio::dynamic_buffer(ack), '\n', ec);
          } else {
            joiner.set_option(asio::socket_base::linger(true, 0), ec);
          }
          joiner.close(ec);
        }
        // Until the relay closes the waiter: refused, cancelled, or paired and then left.
        char sink[256];
        while (!ec) waiter.read_some(asio::buffer(sink), ec);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(waited, kWorkers * kRounds);
  test::stop(std::move(*server));
}

// The relay shares the process's pool with the sessions and the signaling server, so each of its
// completions may wait behind other work there. The hello is taken in a few reads, not in one per
// byte: the longest hello, sent at once, is answered within the handshake limit while every thread
// of the pool has a queue of work in front of each completion.
TEST(Relay, LongestHelloAnsweredWhileThePoolIsBusy) {
  Config config;
  config.relay = RelayConfig{};
  config.relay->handshake_timeout = 2s;
  auto server = test::start(config);
  ASSERT_TRUE(server) << server.error();
  auto issued = server->shared()->tokens->issue(Uuid::new_v4(), "busy-pool", protocol::Role::tv);
  ASSERT_TRUE(issued);
  std::string hello = fmt::format(R"({{"v":1,"role":"tv","token":"{}","pad":")", issued->token);
  hello += std::string(Relay::kMaxHello - hello.size() - 2, 'x') + "\"}";
  ASSERT_EQ(hello.size(), Relay::kMaxHello);
  hello += '\n';

  // Two tasks a thread, each busy for a millisecond and then queued again behind the others.
  std::atomic<bool> busy{true};
  std::atomic<int> running{0};
  std::function<void()> spin = [&] {
    auto until = std::chrono::steady_clock::now() + 1ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    if (busy) {
      asio::post(runtime::executor(), spin);
    } else {
      --running;
    }
  };
  const int tasks = 2 * static_cast<int>(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  for (int i = 0; i < tasks; ++i) {
    ++running;
    asio::post(runtime::executor(), spin);
  }

  asio::io_context io;
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(*server->relay_addr(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // A relay that never answers still lets the test end.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto sent = std::chrono::steady_clock::now();
  asio::write(client, asio::buffer(hello), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string line;
  asio::read_until(client, asio::dynamic_buffer(line), '\n', ec);
  auto answered = std::chrono::steady_clock::now() - sent;
  busy = false;
  EXPECT_EQ(line, "{\"ok\":true,\"paired\":false}\n") << ec.message();
  EXPECT_LT(answered, 1s);
  client.close(ec);
  for (auto waited = 0ms; running > 0 && waited < 5s; waited += 10ms) std::this_thread::sleep_for(10ms);
  test::stop(std::move(*server));
}

}  // namespace
}  // namespace lumora::signaling
