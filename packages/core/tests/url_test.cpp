/*
 * Tests the readers for WebSocket URLs, for a host with an optional port, and for a port alone.
 * The tables pair each input with the expected parts or with the kind of fault, so a refusal must
 * also have the right reason. A port sign option runs through the URL and port tests and decides
 * whether a leading plus is accepted.
 */
#include "lumora/core/url.hpp"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(ReadWsUrl, ReadsSchemeHostPortAndTarget) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host;
    // Absent means that the URL names no port, which differs from an explicit port 0.
    std::optional<std::uint16_t> port;
    std::string_view authority, target;
  };
  // The authority keeps the spelling of the URL, so "h:007" stays as it is while the port reads 7.
  // The host loses its IPv6 brackets. A target always starts with a slash, even when only a query
  // was given, and the fragment is dropped.
  const Case cases[] = {
      {"ws://127.0.0.1:41234/ws", false, "127.0.0.1", 41234, "127.0.0.1:41234", "/ws"},
      {"wss://signal.example/ws", true, "signal.example", std::nullopt, "signal.example", "/ws"},
      {"wss://[::1]:8443/ws", true, "::1", 8443, "[::1]:8443", "/ws"},
      {"ws://[fe80::1]/", false, "fe80::1", std::nullopt, "[fe80::1]", "/"},
      {"ws://h", false, "h", std::nullopt, "h", "/"},
      {"ws://h:", false, "h", std::nullopt, "h:", "/"},  // an empty port is the scheme's own
      {"ws://h:0/", false, "h", 0, "h:0", "/"},
      {"ws://h:65535", false, "h", 65535, "h:65535", "/"},
      {"ws://h:007/", false, "h", 7, "h:007", "/"},
      // What follows the authority is never part of the port.
      {"ws://h:9000/a:77", false, "h", 9000, "h:9000", "/a:77"},
      {"ws://h/x:5", false, "h", std::nullopt, "h", "/x:5"},
      {"ws://h:9000?room=1:2", false, "h", 9000, "h:9000", "/?room=1:2"},
      {"wss://h:1/p?q#frag:3", true, "h", 1, "h:1", "/p?q"},
      {"ws://h#x", false, "h", std::nullopt, "h", "/"},
  };
  for (const Case& c : cases) {
    auto url = read_ws_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().text();
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->authority, c.authority) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
  // The default depends on the scheme and gives way to a port written in the URL.
  EXPECT_EQ(read_ws_url("ws://h/")->port_or_scheme_default(), 80);
  EXPECT_EQ(read_ws_url("wss://h/")->port_or_scheme_default(), 443);
  EXPECT_EQ(read_ws_url("wss://h:8443/")->port_or_scheme_default(), 8443);
}

TEST(ReadWsUrl, RefusesWhatIsNotAWebSocketUrl) {
  struct Case {
    std::string_view url;
    UrlFault fault;
    // Rows that leave this out are read with digits only.
    PortSign sign = PortSign::digits_only;
  };
  // The scheme is compared with its case, so "WSS" is refused. Port faults cover both bad
  // characters and values above 65535, and even with a plus allowed, a second plus or a plus
  // without digits is refused.
  const Case cases[] = {
      {"http://127.0.0.1/ws", UrlFault::scheme},
      {"WSS://h:1/ws", UrlFault::scheme},
      {"ws:/h/ws", UrlFault::scheme},
      {"ws//h:1/ws", UrlFault::scheme},
      {"", UrlFault::scheme},
      {"ws://user:pw@h:1/ws", UrlFault::user_info},
      {"ws://@h/", UrlFault::user_info},
      {"ws:///ws", UrlFault::no_host},
      {"ws://:9000/ws", UrlFault::no_host},
      {"ws://[]:1/", UrlFault::no_host},
      {"ws://[::1:9000/ws", UrlFault::open_bracket},
      {"ws://[::1]9000/ws", UrlFault::authority},
      {"ws://::1:9000/ws", UrlFault::authority},  // IPv6 needs its brackets
      {"ws://a b:1/", UrlFault::authority},
      {"ws://h\t/", UrlFault::authority},
      {"ws://h:99999/ws", UrlFault::port},
      {"ws://h:65536/ws", UrlFault::port},
      {"ws://h:1000000/ws", UrlFault::port},
      {"ws://h:90a0/ws", UrlFault::port},
      {"ws://h:-1/ws", UrlFault::port},
      {"ws://h:+9000/ws", UrlFault::port},
      {"ws://h:++9000/ws", UrlFault::port, PortSign::plus_allowed},
      {"ws://h:+/ws", UrlFault::port, PortSign::plus_allowed},
      {"ws://h: 80/ws", UrlFault::port},
      {"ws://[::1]:x/", UrlFault::port},
  };
  for (const Case& c : cases) {
    auto url = read_ws_url(c.url, c.sign);
    ASSERT_FALSE(url) << c.url;
    EXPECT_EQ(url.error().fault, c.fault) << c.url << ": " << url.error().text();
  }
  EXPECT_EQ(read_ws_url("ws://h:+9000/ws", PortSign::plus_allowed)->port, 9000);
  EXPECT_EQ(read_ws_url("http://h/").error().text(), "URL scheme must be ws or wss");
  EXPECT_EQ(read_ws_url("ws://h:99999/").error().text(), "invalid port number in URL");
  EXPECT_EQ(read_ws_url("ws:///ws").error().text(), "URL has no host");
}

TEST(ReadHostPort, ReadsAnAuthorityOnItsOwn) {
  struct Case {
    std::string_view text;
    // An empty option means the text is refused; a HostPort with an empty port means it is
    // accepted without one.
    std::optional<HostPort> want;
  };
  const Case cases[] = {
      {"10.0.0.7:80", HostPort{"10.0.0.7", 80}},
      {"[fe80::1]:47000", HostPort{"fe80::1", 47000}},
      {"tv.local", HostPort{"tv.local", std::nullopt}},
      {"[::1]", HostPort{"::1", std::nullopt}},
      {"10.0.0.7:", HostPort{"10.0.0.7", std::nullopt}},
      {"fe80::1:47000", std::nullopt},
      {"10.0.0.7:65536", std::nullopt},
      {"10.0.0.7:+80", std::nullopt},
      {":80", std::nullopt},
      {"", std::nullopt},
      {"h:80/ws", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_host_port(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // Both sides are known to be empty here, so there is nothing to compare.
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.text;
    EXPECT_EQ(got->port, c.want->port) << c.text;
  }
}

TEST(ReadPort, TakesDigitsUpTo65535) {
  // The value counts, not the number of digits: "000080" reads as 80, while "65536" is refused.
  // Cutting to 16 bits would turn 65536 into 0 and 99999999999 into 59391, so the range must be
  // checked before narrowing.
  const std::pair<std::string_view, std::optional<std::uint16_t>> digits[] = {
      {"0", 0},
      {"8443", 8443},
      {"65535", 65535},
      {"00080", 80},
      {"65536", std::nullopt},
      {"000080", 80},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"8 0", std::nullopt},
  };
  for (const auto& [text, want] : digits) EXPECT_EQ(read_port(text), want) << text;
  EXPECT_EQ(read_port("+80", PortSign::plus_allowed), 80);
  EXPECT_EQ(read_port("+", PortSign::plus_allowed), std::nullopt);
  EXPECT_EQ(read_port("++80", PortSign::plus_allowed), std::nullopt);
}

}  // namespace
}  // namespace lumora
