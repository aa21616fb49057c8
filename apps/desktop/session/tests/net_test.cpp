// Runs inside a network namespace of its own (see local.cmake); each case lays out bridges without
// ports as stand-ins for network cards, with addresses and routes, and removes them at the end.
#include "net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumora/testing/process.hpp"

namespace lumora::session {
namespace {

using testing::run;

void run_ip(const std::string& args) {
  std::vector<std::string> argv{"ip"};
  std::string word;
  for (char c : args + " ") {
    if (c == ' ') {
      if (!word.empty()) argv.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << "ip " << args;
}

std::vector<std::string> texts(const std::vector<boost::asio::ip::address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

std::string text(const std::optional<boost::asio::ip::address>& a) { return a ? a->to_string() : "none"; }

class LocalAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Refuse to touch any namespace but a fresh private one.
    auto links = run({"ip", "-o", "link", "show"});
    ASSERT_EQ(links.status, 0);
    for (const char* name : {"br0", "br1"}) ASSERT_EQ(links.out.find(name), std::string::npos);
    ASSERT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << "not a private namespace:\n"
                                                                       << links.out;
    run_ip("link set lo up");
  }
  void TearDown() override {
    run({"ip", "link", "del", "br0"});
    run({"ip", "link", "del", "br1"});
  }
  // A bridge without ports behaves like a network card with an address.
  void card(const std::string& name, const std::string& cidr) {
    run_ip("link add " + name + " type bridge");
    run_ip("addr add " + cidr + " dev " + name);
    run_ip("link set " + name + " up");
  }
};

TEST_F(LocalAddresses, LoopbackOnlyGivesNothing) {
  EXPECT_TRUE(net::local_ipv4s().empty());
  EXPECT_EQ(text(net::route_ip_for("192.0.2.1:9")), "none");
  EXPECT_EQ(text(net::route_ip_for("127.0.0.1:9")), "none");
  EXPECT_EQ(text(net::local_ip_for("10.1.2.3")), "none");
  EXPECT_EQ(text(net::local_ip_for("no-such-host.invalid")), "none");
}

TEST_F(LocalAddresses, DefaultRouteAddressComesFirst) {
  // Interface order: the container bridge before the LAN card.
  card("br1", "172.17.0.1/16");
  card("br0", "192.168.1.20/24");
  run_ip("addr add 169.254.7.7/16 dev br0");
  run_ip("-6 addr add fd00::20/64 dev br0 nodad");

  EXPECT_EQ(texts(net::local_ipv4s()),
            (std::vector<std::string>{"172.17.0.1", "192.168.1.20", "169.254.7.7"}))
      << "without a default route: the system's order";
  // Only without a route can the name server not be reached at once.
  EXPECT_EQ(text(net::local_ip_for("no-such-host.invalid")), "172.17.0.1");

  run_ip("route add default via 192.168.1.1 dev br0");
  EXPECT_EQ(texts(net::local_ipv4s()),
            (std::vector<std::string>{"192.168.1.20", "172.17.0.1", "169.254.7.7"}));
  EXPECT_EQ(text(net::route_ip_for("192.0.2.1:9")), "192.168.1.20");
}

TEST_F(LocalAddresses, AddressTowardsAHostFollowsItsRoute) {
  card("br0", "192.168.1.20/24");
  card("br1", "172.17.0.1/16");
  run_ip("route add default via 192.168.1.1 dev br0");

  struct Case {
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"172.17.5.5", "172.17.0.1"},  // a TV on the second subnet
      {"192.168.1.77", "192.168.1.20"},
      {"8.8.8.8", "192.168.1.20"},    // anything else: the default route
      {"localhost", "192.168.1.20"},  // the loopback route gives nothing: first local address
      {"fe80::1", "192.168.1.20"},    // a bare IPv6 host never forms a target
      {"", "192.168.1.20"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(net::local_ip_for(c.host)), c.expected) << c.host;

  EXPECT_EQ(text(net::route_ip_for("172.17.5.5:4000")), "172.17.0.1");
  EXPECT_EQ(text(net::route_ip_for("172.17.5.5")), "none") << "no port";
  EXPECT_EQ(text(net::route_ip_for("[::1]:9")), "none");
}

}  // namespace
}  // namespace lumora::session
