// The receiving peer of the congestion-control tests and benchmark, run in a network namespace
// of its own: connects to the signaling socket given as its argument, answers the offer and
// runs until the sender closes the connection.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "gcc_peer.hpp"

int main(int argc, char** argv) {
  using namespace lumora::media::gcc::peer;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SIGNALING-SOCKET\n", argv[0]);
    return 2;
  }
  gst_init(nullptr, nullptr);
  const auto fd = connect_unix(argv[1], std::chrono::seconds(10));
  if (!fd) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 3;
  }
  Signaling signaling(*fd);
  Receiver receiver(signaling);
  std::atomic<bool> closed{false};
  signaling.start([&](const std::string& line) { receiver.on_signaling(line); }, [&] { closed = true; });
  if (!receiver.start()) {
    signaling.stop();
    return 4;
  }
  // The sender ends the run; the bound only keeps a forgotten receiver from living forever.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!closed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  signaling.stop();
  return 0;
}
