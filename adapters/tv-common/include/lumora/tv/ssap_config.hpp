#pragma once
// The connection settings of one LG TV's SSAP WebSocket.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lumora::tv {

struct SsapConfig {
  // Host name or IP address literal; an IPv6 literal may come with or without brackets.
  std::string host;
  // Expected SHA-256 fingerprint of the TV's certificate ("AB:CD:..."); none accepts any
  // certificate and records its fingerprint (trust on first use).
  std::optional<std::string> fingerprint;
  // Longest wait for the answer to a request, and for the first answer to a registration.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(5);
  // Longest wait for each further answer of a registration while the TV shows its prompt.
  std::chrono::nanoseconds pairing_timeout = std::chrono::seconds(60);
  std::uint16_t port = 3001;
  bool secure = true;

  // "wss://host:3001" or "ws://host:3000"; a bare IPv6 literal is put in brackets.
  std::string url() const;

  friend bool operator==(const SsapConfig&, const SsapConfig&) = default;
};

}  // namespace lumora::tv
