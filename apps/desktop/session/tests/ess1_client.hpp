#pragma once
// A receiver of ESS1 frames on a plain loopback socket, for the es-stream's tests; every wait is
// bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lumora/core/fd.hpp"
#include "lumora/media/esstream.hpp"

namespace lumora::session::test {

// A receiver on a plain socket; every wait is bounded.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { close(); }
  Client(const Client&) = delete;

  void close() { fd_.reset(); }
  void send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  // The next frame within `timeout`; nothing when none came or the stream ended.
  std::optional<media::esstream::EsFrame> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto f = reader_.next_frame();
      if (!f) return std::nullopt;
      if (*f) return std::move(**f);
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      std::uint8_t buf[65536];
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      reader_.push({buf, static_cast<std::size_t>(n)});
    }
  }
  // True when the transport closed the connection within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (next(timeout)) {
    }
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::read(fd_.get(), &c, 1) == 0;
  }
  int fd() const { return fd_.get(); }

 private:
  OwnedFd fd_;
  media::esstream::FrameReader reader_;
};

}  // namespace lumora::session::test
