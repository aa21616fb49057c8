/*
 * Checks SSDP discovery first step by step and then as whole searches. The early tests feed
 * literal input to the request builder, the answer parser and the rules that name, recognise and
 * convert a device. The later ones run over loopback: a ScriptedPeer takes a free port, towards()
 * aims the options at it, and search() sends requests which the peer answers at their sender's
 * address. The peer replies only after the number of requests it was told to expect, so that
 * number must match the targets searched. Its received() waits for the peer's thread before giving
 * out what arrived.
 */
#include "lumora/lg_ssap/discovery.hpp"
#include "search.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumora/core/fd.hpp"

namespace lumora::lg_ssap::discovery {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

// The sender's address is handed to the parser, not read from the text, so the expected values in
// the parser test all carry this one.
const asio::ip::address kFrom = make_address("192.168.1.20");

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of
// DiscoveredTv. Inside the unnamed namespace it would not be found and failures would print
// without readable fields.
void PrintTo(const DiscoveredTv& t, std::ostream* os) {
  *os << "{st=" << t.st << " usn=" << t.usn.value_or("(none)")
      << " location=" << t.location.value_or("(none)") << " server=" << t.server.value_or("(none)")
      << " address=" << t.address.to_string() << "}";
}

namespace {

// The sixth line is the empty one that ends the request, hence the double CRLF at the end.
TEST(MsearchRequest, IsSixCrlfLinesByteForByte) {
  const DiscoveryOptions d;
  const std::string lg = msearch_request(d.multicast_addr, d.search_targets[0], d.mx);
  EXPECT_EQ(lg,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:lge-com:service:webos-second-screen:1\r\n\r\n");
  EXPECT_EQ(lg.size(), 127u);
  const std::string all = msearch_request(d.multicast_addr, d.search_targets[1], d.mx);
  EXPECT_EQ(all,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: ssdp:all\r\n\r\n");
  // Only the ST value differs from the request above: 41 bytes become 8, so 127 - 33 = 94.
  EXPECT_EQ(all.size(), 94u);
  // HOST follows the endpoint passed in, port included, and MX is written as a decimal number up
  // to 255.
  EXPECT_EQ(msearch_request(udp::endpoint(make_address("127.0.0.1"), 41000), "upnp:rootdevice", 255),
            "M-SEARCH * HTTP/1.1\r\nHOST: 127.0.0.1:41000\r\nMAN: \"ssdp:discover\"\r\nMX: 255\r\n"
            "ST: upnp:rootdevice\r\n\r\n");
}

TEST(DiscoveryOptions, Defaults) {
  const DiscoveryOptions d;
  EXPECT_EQ(d.search_targets,
            (std::vector<std::string>{"urn:lge-com:service:webos-second-screen:1", "ssdp:all"}));
  EXPECT_EQ(d.timeout, 3s);
  // Port 0 lets the system pick a free local port.
  EXPECT_EQ(d.bind_addr, udp::endpoint(make_address("0.0.0.0"), 0));
  EXPECT_EQ(d.multicast_addr, udp::endpoint(make_address("239.255.255.250"), 1900));
  EXPECT_EQ(d.mx, 2);
}

// An answer and what reading it gives: nothing, or the fields.
struct ParseCase {
  std::string_view name;
  std::string text;
  std::optional<DiscoveredTv> want;
};

// An argument left out means the header was absent, which differs from an empty string: "SERVER:"
// with no value gives "" and not nullopt.
DiscoveredTv tv(std::string st, std::optional<std::string> usn, std::optional<std::string> location = {},
                std::optional<std::string> server = {}) {
  return DiscoveredTv{std::move(st), std::move(usn), std::move(location), std::move(server), kFrom};
}

TEST(ParseSsdpResponse, AcceptsStatusAndNotifyLinesAndReadsHeadersInAnyCase) {
  const std::string lge = "urn:lge-com:service:webos-second-screen:1";
  const ParseCase cases[] = {
      {"crlf",
       "HTTP/1.1 200 OK\r\nST: urn:x\r\nUSN: uuid:a::urn:x\r\nLOCATION: http://1.2.3.4:1234/a:b\r\n"
       "SERVER: WebOS/4.1.0 UPnP/1.0\r\n\r\n",
       tv("urn:x", "uuid:a::urn:x", "http://1.2.3.4:1234/a:b", "WebOS/4.1.0 UPnP/1.0")},
      {"lf only",
       "HTTP/1.1 200 OK\nST: urn:x\nUSN: uuid:a::urn:x\nLOCATION: http://1.2.3.4:1234/a:b\n"
       "SERVER: WebOS/4.1.0 UPnP/1.0\n\n",
       tv("urn:x", "uuid:a::urn:x", "http://1.2.3.4:1234/a:b", "WebOS/4.1.0 UPnP/1.0")},
      {"lower-case names",
       "HTTP/1.1 200 OK\r\nst: " + std::string("urn:x") + "\r\nusn:uuid:a\r\nLoCaTiOn :  h \r\n",
       tv("urn:x", "uuid:a", "h")},
      {"http/1.0", "HTTP/1.0 200 OK\r\nST: s\r\n", tv("s", std::nullopt)},
      {"leading blanks on the status line", " \t HTTP/1.1 200 OK\r\nST: s\r\n", tv("s", std::nullopt)},
      {"notify uses NT", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nUSN: uuid:b::upnp:rootdevice\r\n",
       tv("upnp:rootdevice", "uuid:b::upnp:rootdevice")},
      {"ST wins over NT", "NOTIFY * HTTP/1.1\r\nNT: nt\r\nST: st\r\n", tv("st", std::nullopt)},
      {"later header replaces earlier", "HTTP/1.1 200 OK\r\nST: one\r\nST: two\r\n", tv("two", std::nullopt)},
      {"body after a blank line is read too", "HTTP/1.1 200 OK\r\n\r\nST: s\r\nno colon here\r\n",
       tv("s", std::nullopt)},
      {"empty values are present", "HTTP/1.1 200 OK\r\nST: s\r\nSERVER:\r\nLOCATION:   \r\n",
       tv("s", std::nullopt, "", "")},
      {"no ST or NT but USN", "HTTP/1.1 200 OK\r\nUSN: uuid:c\r\n", tv("", "uuid:c")},
      {"lone CR does not split", "HTTP/1.1 200 OK\rST: x\r\nUSN: u\r\n", tv("", "u")},
      {"unicode spaces trimmed", "HTTP/1.1 200 OK\r\nST:\u00a0\u3000s\u2003\r\nSERVER: \u2028LG\u0085\r\n",
       tv("s", std::nullopt, std::nullopt, "LG")},
      {"lge answer", "HTTP/1.1 200 OK\r\nST: " + lge + "\r\nUSN: uuid:d::" + lge + "\r\n",
       tv(lge, "uuid:d::" + lge)},
      {"404", "HTTP/1.1 404 Not Found\r\nST: s\r\nUSN: uuid:a\r\n", std::nullopt},
      {"lower-case notify", "notify * HTTP/1.1\r\nNT: s\r\nUSN: uuid:a\r\n", std::nullopt},
      {"search request", "M-SEARCH * HTTP/1.1\r\nST: s\r\n", std::nullopt},
      {"blank first line", "\r\nHTTP/1.1 200 OK\r\nST: s\r\n", std::nullopt},
      {"empty datagram", "", std::nullopt},
      {"empty ST hides NT", "HTTP/1.1 200 OK\r\nST:\r\nNT: nt\r\n", std::nullopt},
      {"neither ST, NT nor USN", "HTTP/1.1 200 OK\r\nSERVER: webOS\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ssdp_response(c.text, kFrom), c.want);
  }
}

// The id is the USN up to its first "::", provided the USN begins with lower-case "uuid:".
// Otherwise the address serves, in its normal short form and without a scope: "fe80::1%1" gives
// "fe80::1".
TEST(DiscoveredTv, DeviceIdIsTheUuidPartOfTheUsnElseTheAddress) {
  const struct {
    std::optional<std::string> usn;
    std::string address;
    std::string_view id;
  } cases[] = {
      {"uuid:0a1b::urn:lge-com:service:webos-second-screen:1", "192.168.1.20", "uuid:0a1b"},
      {"uuid:0a1b", "192.168.1.20", "uuid:0a1b"},
      {"uuid:0a1b::upnp:rootdevice::x", "192.168.1.20", "uuid:0a1b"},
      {"UUID:0a1b::upnp:rootdevice", "192.168.1.20", "192.168.1.20"},
      {"0a1b::uuid:x", "10.0.0.1", "10.0.0.1"},
      {"", "10.0.0.1", "10.0.0.1"},
      {std::nullopt, "10.0.0.1", "10.0.0.1"},
      {std::nullopt, "fe80:0:0:0:0:0:0:1", "fe80::1"},
      {std::nullopt, "fe80::1%1", "fe80::1"},
  };
  for (const auto& c : cases) {
    DiscoveredTv t{.st = "s", .usn = c.usn, .address = make_address(c.address)};
    EXPECT_EQ(t.device_id(), c.id) << c.address;
  }
}

// Case is ignored in both fields, but the words differ. ST counts with "lge-com" or "webos", while
// a bare "lg" counts only in SERVER, so "urn:lg-com:x" is not taken for LG.
TEST(DiscoveredTv, LooksLikeLgFromStElseServer) {
  const struct {
    std::string st;
    std::optional<std::string> server;
    bool lg;
  } cases[] = {
      {"urn:lge-com:service:webos-second-screen:1", std::nullopt, true},
      {"urn:LGE-COM:foo", std::nullopt, true},
      {"urn:schemas:WebOS:1", std::nullopt, true},
      {"upnp:rootdevice", "Linux/4.4 UPnP/1.0 WEBos/1.5", true},
      {"upnp:rootdevice", "Linux UPnP/1.0 Lg/1", true},
      {"upnp:rootdevice", "Bulgarian UPnP", true},  // "lg" inside another word
      {"upnp:rootdevice", "Linux UPnP/1.0 Samsung", false},
      {"upnp:rootdevice", std::nullopt, false},
      {"urn:lg-com:x", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    DiscoveredTv t{.st = c.st, .server = c.server, .address = kFrom};
    EXPECT_EQ(t.looks_like_lg(), c.lg) << c.st << " / " << c.server.value_or("(none)");
  }
}

TEST(FromDiscovered, TakesIdAddressAndServerAndLeavesPortAndTlsOut) {
  DiscoveredTv a{.st = "urn:lge-com:x",
                 .usn = "uuid:a::urn:lge-com:x",
                 .location = "http://x",
                 .server = "WebOS",
                 .address = make_address("192.168.1.20")};
  EXPECT_EQ(from_discovered(a, true),
            (tv::TvDevice{.id = "uuid:a", .host = "192.168.1.20", .description = "WebOS", .paired = true}));
  // With neither USN nor SERVER, the address becomes both id and host, and the description stays
  // empty.
  DiscoveredTv b{.st = "urn:lge-com:x", .address = make_address("fe80::1")};
  const tv::TvDevice d = from_discovered(b, false);
  EXPECT_EQ(d, (tv::TvDevice{.id = "fe80::1", .host = "fe80::1"}));
  // The host is kept without brackets; they are added only when the URL is built. Scheme and port
  // are the defaults of the device, not taken from LOCATION.
  EXPECT_EQ(d.ssap_config().url(), "wss://[fe80::1]:3001");
}

// --- searches over loopback against a scripted peer ------------------------------------------

using test::search;

// A UDP peer on 127.0.0.1 that waits for `requests` datagrams and then sends `answers` back to
// their sender, in order.
class ScriptedPeer {
 public:
  // The socket is bound before the thread starts, so endpoint() is valid as soon as the
  // constructor returns, and requests that come before the first recvfrom wait in the socket's
  // queue.
  ScriptedPeer(std::vector<std::string> answers, std::size_t requests = 2) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Fatal assertions need a function returning void, so a constructor can only use EXPECT. The
    // port in the zeroed address is 0: the system chooses one, and getsockname reads it back.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A missing request ends the wait after 5 seconds, so joining the thread cannot hang a test
    // for good.
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this, answers = std::move(answers), requests] {
      sockaddr_in from{};
      // The sender of the last request is the one answered. With zero requests no sender is known,
      // so such a peer must have no answers; it merely holds its port.
      for (std::size_t i = 0; i < requests; ++i) {
        char buf[2048];
        // recvfrom overwrites the length, so it is set anew for each datagram.
        socklen_t flen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // After a timeout no answer is sent, and received() shows only what came before.
        if (n < 0) return;
        received_.emplace_back(buf, static_cast<std::size_t>(n));
      }
      for (const auto& answer : answers)
        ::sendto(fd_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    });
  }
  ~ScriptedPeer() {
    // Destroying a joinable std::thread would terminate the program, and the thread still uses the
    // socket and the list, so it must end first.
    if (thread_.joinable()) thread_.join();
  }
  udp::endpoint endpoint() const { return {make_address("127.0.0.1"), port_}; }
  // What arrived; waits for the peer to finish.
  const std::vector<std::string>& received() {
    // The join also makes the list readable without a lock, as its only writer has finished. A
    // second call finds nothing to join and returns at once.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  OwnedFd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> received_;
};

// Targets and MX keep their defaults, so a search makes two requests, matching the peer's default.
// The peer's plain loopback address takes the place of the multicast group, so no multicast route
// is needed.
DiscoveryOptions towards(const ScriptedPeer& peer, std::chrono::nanoseconds timeout) {
  return DiscoveryOptions{.timeout = timeout,
                          .bind_addr = udp::endpoint(make_address("127.0.0.1"), 0),
                          .multicast_addr = peer.endpoint()};
}

// The extra text goes right before the closing blank line, so it must be whole header lines with
// their own CRLF, such as "SERVER: LG\r\n".
std::string answer(std::string_view st, std::string_view usn, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: {}\r\nUSN: {}\r\n{}\r\n", st, usn,
                     extra);
}

constexpr std::string_view kLge = "urn:lge-com:service:webos-second-screen:1";

TEST(Discover, ATimeoutOfZeroSendsBothSearchesAndReadsNothing) {
  ScriptedPeer peer({answer(kLge, "uuid:a")});
  // The peer does answer, but with no time to wait the search must succeed with an empty list
  // instead of failing.
  const auto found = search(towards(peer, 0s));
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
  const std::string host = fmt::format("HOST: 127.0.0.1:{}\r\n", peer.endpoint().port());
  EXPECT_EQ(
      peer.received(),
      (std::vector<std::string>{
          "M-SEARCH * HTTP/1.1\r\n" + host + "MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " + std::string(kLge) +
              "\r\n\r\n",
          "M-SEARCH * HTTP/1.1\r\n" + host + "MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n"}));
}

TEST(Discover, AnEmptyTargetListSearchesForEverything) {
  // An empty list yields one request, so the peer must expect one; waiting for a second would cost
  // the full receive timeout and then miss the count below.
  ScriptedPeer peer({}, 1);
  auto options = towards(peer, 0s);
  options.search_targets.clear();
  options.mx = 5;
  ASSERT_TRUE(search(options));
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_TRUE(peer.received()[0].ends_with("MX: 5\r\nST: ssdp:all\r\n\r\n")) << peer.received()[0];
}

TEST(Discover, MergesAnswersPerDeviceAndListsThemInByteOrder) {
  const std::string root = "upnp:rootdevice";
  // Padding past the buffer: the datagram is cut to its first 4096 bytes and still read.
  const std::string oversize = answer("urn:dial", "uuid:big", "SERVER: LG\r\n") + std::string(6000, 'x');
  ScriptedPeer peer({
      answer(root, "uuid:X::upnp:rootdevice"),                         // replaced by the LG answer below
      answer(kLge, std::string("uuid:X::") + std::string(kLge)),       // kept from here on
      answer(root, "uuid:X::upnp:rootdevice", "SERVER: later\r\n"),    // dropped
      answer("urn:a", "uuid:Y::urn:a"),                                // replaced by the next one
      answer("urn:b", "uuid:Y::urn:b"),                                // neither says lge-com: last wins
      answer("urn:c", "nouuid::urn:c"),                                // keyed by the address
      "HTTP/1.1 404 Not Found\r\nST: urn:z\r\nUSN: uuid:Z\r\n\r\n",    // not an answer
      "NOTIFY * HTTP/1.1\r\nNT: urn:n\r\nUSN: uuid:N::urn:n\r\n\r\n",  // a notification counts
      "HTTP/1.1 200 OK\r\nST: urn:u\r\nUSN: uuid:U\r\nSERVER: LG \xff\xfe TV\r\n\r\n",
      oversize,
  });
  const auto found = search(towards(peer, 500ms));
  ASSERT_TRUE(found) << found.error();

  const auto lo = make_address("127.0.0.1");
  // Bytes that are not valid UTF-8 are replaced one by one, so \xff\xfe turns into two U+FFFD
  // characters.
  const std::vector<DiscoveredTv> want = {
      {"urn:c", "nouuid::urn:c", std::nullopt, std::nullopt, lo},
      {"urn:n", "uuid:N::urn:n", std::nullopt, std::nullopt, lo},
      {"urn:u", "uuid:U", std::nullopt, "LG \uFFFD\uFFFD TV", lo},
      {std::string(kLge), "uuid:X::" + std::string(kLge), std::nullopt, std::nullopt, lo},
      {"urn:b", "uuid:Y::urn:b", std::nullopt, std::nullopt, lo},
      {"urn:dial", "uuid:big", std::nullopt, "LG", lo},
  };
  // Fatal, because the loop below indexes the result by the expected size.
  ASSERT_EQ(found->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*found)[i], want[i]) << i;
  std::vector<std::string> ids;
  for (const auto& t : *found) ids.push_back(t.device_id());
  EXPECT_EQ(ids, (std::vector<std::string>{"127.0.0.1", "uuid:N", "uuid:U", "uuid:X", "uuid:Y", "uuid:big"}));
}

TEST(Discover, TheFirstLgAnswerOfADeviceStaysWhateverCameBefore) {
  const std::string lg_usn = "uuid:X::" + std::string(kLge);
  // In the third order both answers say lge-com, so the first one must stay, USN included.
  const std::vector<std::vector<std::string>> orders = {
      {answer(kLge, lg_usn), answer("upnp:rootdevice", "uuid:X::upnp:rootdevice")},
      {answer("upnp:rootdevice", "uuid:X::upnp:rootdevice"), answer(kLge, lg_usn)},
      {answer(kLge, lg_usn), answer("urn:lge-com:other", "uuid:X::other")},
  };
  for (const auto& order : orders) {
    ScriptedPeer peer(order);
    const auto found = search(towards(peer, 300ms));
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().st, kLge);
    EXPECT_EQ(found->front().usn, lg_usn);
  }
}

TEST(Discover, AlwaysLastsItsWholeTimeout) {
  // The answer comes almost at once, so a search that stopped at its first result would miss the
  // lower bound. That bound is the only one checked, as a busy machine may take longer.
  ScriptedPeer peer({answer(kLge, "uuid:a")});
  const auto start = std::chrono::steady_clock::now();
  const auto found = search(towards(peer, 400ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
}

TEST(Discover, ABindFailureEndsTheSearchWithTheSystemsText) {
  // With no requests to await, the thread ends at once, but the socket stays bound until the peer
  // is destroyed. The port is therefore still taken when the search tries to bind to it.
  ScriptedPeer taken({}, 0);
  DiscoveryOptions options = towards(taken, 0s);
  options.bind_addr = taken.endpoint();
  const auto found = search(options);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "Address already in use");
}

}  // namespace
}  // namespace lumora::lg_ssap::discovery
