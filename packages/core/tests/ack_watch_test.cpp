/*
 * Checks how a stalled TCP peer is detected, in two parts. AckWatch is given made-up queue
 * readings and times, so its limits are tested without waiting; tcp_send_queue is read from a real
 * loopback connection whose reader holds back.
 */
#include "lumora/core/ack_watch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "lumora/core/fd.hpp"

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(AckWatch, StalledOnlyWhileBytesWaitAndNoneIsAcknowledged) {
  struct Look {
    std::chrono::milliseconds at;
    // Bytes acknowledged, then bytes still waiting: {100, 50} becomes {101, 49} when the peer
    // acknowledges one.
    TcpSendQueue queue;
    bool stalled;
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;
  };
  // The looks of a case are fed in order to one watch, which remembers earlier ones. For the slow
  // peer, the step to 102 at 8000ms restarts the 5s limit, so it stalls at 13000ms. In the idle
  // case the limit runs from 9000ms, when bytes first wait, to 14000ms.
  const std::vector<Case> cases = {
      {"nothing acknowledged for the limit",
       {{0ms, {100, 50}, false}, {4999ms, {100, 50}, false}, {5000ms, {100, 50}, true}}},
      {"more written, still nothing acknowledged",
       {{0ms, {100, 50}, false}, {3000ms, {100, 900}, false}, {5000ms, {100, 2000}, true}}},
      {"a slow peer acknowledges now and then",
       {{0ms, {100, 50}, false},
        {4000ms, {101, 49}, false},
        {8000ms, {102, 48}, false},
        {12999ms, {102, 48}, false},
        {13000ms, {102, 48}, true}}},
      {"nothing waits: idle, not stalled",
       {{0ms, {100, 0}, false},
        {6000ms, {100, 0}, false},
        {9000ms, {100, 10}, false},
        {13999ms, {100, 10}, false},
        {14000ms, {100, 10}, true}}},
      {"the first look starts the clock",
       {{7000ms, {0, 10}, false}, {11999ms, {0, 10}, false}, {12000ms, {0, 10}, true}}},
  };
  const auto t0 = AckWatch::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AckWatch watch(5s);
    for (const auto& look : c.looks)
      EXPECT_EQ(watch.stalled(look.queue, t0 + look.at), look.stalled) << look.at;
  }
}

TEST(AckWatch, LooksAFiftiethOfTheLimitApartWithinBounds) {
  // A fiftieth of 5s is 100ms and of 2s is 40ms; 100ms would give 2ms, raised to 10ms, and 60s
  // would give 1200ms, lowered to 100ms.
  EXPECT_EQ(AckWatch(5s).tick(), 100ms);
  EXPECT_EQ(AckWatch(2s).tick(), 40ms);
  EXPECT_EQ(AckWatch(100ms).tick(), 10ms);
  EXPECT_EQ(AckWatch(60s).tick(), 100ms);
}

// A loopback pair whose reader reads nothing, then everything.
TEST(TcpSendQueue, CountsWhatThePeerAcknowledgedNotWhatTheKernelTook) {
  OwnedFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The bind left the port at 0, so the kernel chose one; it is read back for the connect.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  OwnedFd reader(::socket(AF_INET, SOCK_STREAM, 0));
  int small = 4096;
  // The buffer size must be set before connect to shape the window offered in the handshake.
  ASSERT_EQ(::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(::connect(reader.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  OwnedFd writer(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(writer);

  auto idle = tcp_send_queue(writer.get());
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->waiting, 0u);
  EXPECT_FALSE(tcp_send_queue(-1));

  // The kernel takes far more than the reader's window: what it took still waits.
  std::vector<char> chunk(64 * 1024, 'x');
  std::size_t written = 0;
  while (written < 1024 * 1024) {
    // A blocking send would hang once the buffers fill, since this same thread does the reading
    // later.
    const ssize_t n = ::send(writer.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ASSERT_GT(written, 64u * 1024);
  std::this_thread::sleep_for(50ms);
  auto full = tcp_send_queue(writer.get());
  ASSERT_TRUE(full);
  EXPECT_LT(full->acked, 64u * 1024) << "acknowledged beyond a small window";
  // Each byte the kernel took is either acknowledged or waiting, so the two add up to `written`.
  EXPECT_EQ(full->acked + full->waiting, written);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tcp_send_queue(writer.get())->acked, full->acked) << "acknowledged without a read";

  std::size_t read = 0;
  while (read < written) {
    const ssize_t n = ::recv(reader.get(), chunk.data(), chunk.size(), 0);
    ASSERT_GT(n, 0);
    read += static_cast<std::size_t>(n);
  }
  // The last acknowledgements may trail the reads, so this polls for up to about a second (200
  // times 5ms).
  for (int i = 0; i < 200 && tcp_send_queue(writer.get())->waiting > 0; ++i) std::this_thread::sleep_for(5ms);
  auto drained = tcp_send_queue(writer.get());
  EXPECT_EQ(drained->waiting, 0u);
  EXPECT_EQ(drained->acked, written);
}

}  // namespace
}  // namespace lumora
