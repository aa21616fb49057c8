#pragma once
// Whether the peer of a TCP connection still takes what is sent to it, judged by what it
// acknowledges rather than by what the kernel accepted from the writer: the kernel grows a send
// buffer on its own, by megabytes, so a peer that reads nothing looks alive to a writer for as long
// as that buffer takes to fill. The bytes the peer acknowledged do not move for such a peer.
//
//   AckWatch watch(5s);
//   for (;;) {                                // every watch.tick()
//     auto queue = tcp_send_queue(fd);
//     if (queue && watch.stalled(*queue, std::chrono::steady_clock::now())) break;  // give up
//   }

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumora {

// The send side of a TCP socket as the kernel counts it.
struct TcpSendQueue {
  // Bytes the peer has acknowledged since the connection began.
  std::uint64_t acked = 0;
  // Bytes written to the socket that the peer has not acknowledged yet, sent or not.
  std::uint64_t waiting = 0;
};

// Nothing when `fd` is not a TCP socket.
std::optional<TcpSendQueue> tcp_send_queue(int fd);

class AckWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AckWatch(Clock::duration limit) : limit_(limit) {}

  // One look at the socket at `now`. True once bytes have waited for `limit` while the peer
  // acknowledged none of them: a peer that acknowledges slowly has not stalled, nor has one that
  // nothing waits for.
  bool stalled(const TcpSendQueue& queue, Clock::time_point now);

  // How often to look: a fiftieth of the limit, between 10 and 100 ms, so that a stall is noticed
  // within a small part of the limit after it has passed.
  Clock::duration tick() const;
  Clock::duration limit() const { return limit_; }

 private:
  Clock::duration limit_;
  std::optional<std::uint64_t> acked_;
  Clock::time_point since_{};
};

}  // namespace lumora
