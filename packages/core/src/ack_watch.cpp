#include "lumora/core/ack_watch.hpp"

// The kernel's own view of a TCP socket: the bytes acknowledged come only with its full `tcp_info`
// (glibc's copy of the record stops before them).
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace lumora {

std::optional<TcpSendQueue> tcp_send_queue(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  int waiting = 0;
  if (::ioctl(fd, SIOCOUTQ, &waiting) != 0 || waiting < 0) return std::nullopt;
  return TcpSendQueue{.acked = info.tcpi_bytes_acked, .waiting = static_cast<std::uint64_t>(waiting)};
}

bool AckWatch::stalled(const TcpSendQueue& queue, Clock::time_point now) {
  if (queue.waiting == 0) {
    // The next bytes to wait start the clock when they are first seen.
    acked_.reset();
    return false;
  }
  if (acked_ != queue.acked) {
    acked_ = queue.acked;
    since_ = now;
    return false;
  }
  return now - since_ >= limit_;
}

AckWatch::Clock::duration AckWatch::tick() const {
  using std::chrono::milliseconds;
  return std::clamp<Clock::duration>(limit_ / 50, milliseconds(10), milliseconds(100));
}

}  // namespace lumora
