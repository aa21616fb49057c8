#pragma once
// A receiver on 127.0.0.1 for invitation tests: it takes one connection, reads the invitation line
// and then follows its script (answer, stay silent, close).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace lumora::session::test {

namespace ip = boost::asio::ip;

// Reads up to the first line feed (kept), the end of the stream or 10 s.
inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10'000) == 1 && read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits (at most 10 s) for the other side to close.
inline void wait_closed(int fd) {
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10'000) == 1 && read(fd, buf, sizeof buf) > 0) {
  }
}

class ScriptedReceiver {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedReceiver(Script script) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "listener";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10'000) != 1) return;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      received_ = read_line(fd);
      script(fd);
      close(fd);
    });
  }
  ~ScriptedReceiver() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  ip::tcp::endpoint endpoint() const { return {ip::make_address_v4("127.0.0.1"), port_}; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the script to end; the invitation line as received.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

}  // namespace lumora::session::test
