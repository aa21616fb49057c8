/*
 * Checks what is read from a signaling URL, by tables of inputs and expected results. The port
 * lookup falls back to 8443 when it finds no valid port, while the endpoint lookup gives nothing
 * unless the URL has a ws or wss scheme and a valid port of its own.
 */
#include "signaling/endpoint.hpp"

#include <gtest/gtest.h>

namespace lumora::session {
namespace {

TEST(SignalingUrl, PortAndTlsForATvReceiver) {
  struct Case {
    std::string_view url;
    std::uint16_t port;
    bool tls;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:41234/ws", 41234, false},
      {"wss://127.0.0.1:8443/ws", 8443, true},
      {"wss://signal.example/ws", 8443, true},  // no port: 8443, not 443
      {"ws://h:99999/ws", 8443, false},
      {"ws://h:+9000/ws", 9000, false},
      {"ws://h:++9000/ws", 8443, false},
      {"ws://h:/ws", 8443, false},
      {"ws://h:90a0/ws", 8443, false},
      {"ws://[::1]:9000/ws", 9000, false},
      {"ws://h:9000/a:77", 9000, false},  // a colon in the path is no port
      {"wss://h/x:5?y=:6", 8443, true},
      {"9000", 9000, false},
      {"", 8443, false},
      {"WSS://h:1/ws", 1, false},
      {"wss:/", 8443, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signaling_port(c.url), c.port) << c.url;
    EXPECT_EQ(signaling_tls(c.url), c.tls) << c.url;
  }
}

TEST(SignalingUrl, EndpointNeedsWsOrWssAndAnExplicitPort) {
  using E = std::optional<std::pair<bool, std::uint16_t>>;
  struct Case {
    std::string_view url;
    E expected;
  };
  const Case cases[] = {
      {"wss://192.168.1.20:8443/ws", std::pair{true, std::uint16_t{8443}}},
      {"ws://[::1]:9000/ws", std::pair{false, std::uint16_t{9000}}},
      {"ws://10.0.0.1:+80", std::pair{false, std::uint16_t{80}}},
      {"wss://signal.example/ws", std::nullopt},
      {"http://10.0.0.1:80/", std::nullopt},
      {"ws://10.0.0.1:abc/ws", std::nullopt},
      {"ws://10.0.0.1:/ws", std::nullopt},
      {"ws://10.0.0.1:+/ws", std::nullopt},
      {"ws://10.0.0.1:70000/ws", std::nullopt},
      {"10.0.0.1:80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(signaling_endpoint(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace lumora::session
