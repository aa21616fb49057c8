// Real multicast searches. The binary runs only inside the private network namespace of
// scripts/in-netns --lo (only lo, with multicast and a route for 239.0.0.0/8), never in the host's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumora/lg_ssap/discovery.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/testing/process.hpp"
#include "search.hpp"

namespace lumora::lg_ssap::discovery {
namespace {

namespace asio = boost::asio;
namespace lt = lumora::testing;
using namespace std::chrono_literals;

using test::search;

// SetUp runs before each test, and a fatal failure in it keeps the test body from running. That
// guard matters here because a test below deletes a route with ip.
class MulticastSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* in_netns = std::getenv("LUMORA_IN_NETNS");
    ASSERT_TRUE(in_netns && std::string(in_netns) == "1") << "run this test through scripts/in-netns --lo";
  }
  std::string responder_script() const {
    return (std::filesystem::path(LUMORA_SOURCE_ROOT) / "tests/fake_tv/ssdp.py").string();
  }
};

TEST_F(MulticastSearch, TheFakeTvAnswersTheDefaultSearch) {
  lt::TempDir dir;
  const auto journal = dir.path() / "journal";
  lt::ProcessOptions opts;
  opts.capture_stdout = true;
  lt::Process tv(
      {"/usr/bin/python3", responder_script(), "--uuid", "0a1b-fake", "--server", "WebOS/4.1.0 UPnP/1.0",
       "--location", "http://127.0.0.1:1075/", "--journal", journal.string()},
      opts);
  // The search starts only after the responder has reported ready: UDP does not resend, so a
  // request sent before the socket was bound would be lost.
  ASSERT_EQ(tv.read_line(30s), "ssdp ready 1900");

  DiscoveryOptions options;
  options.timeout = 1s;  // the fake TV answers at once
  const auto found = search(options);
  ASSERT_TRUE(found) << found.error();
  const std::string lge = std::string(kWebosSecondScreen);
  // Two requests go out, one per default target, yet one entry is expected, since answers are
  // merged per device and the LG one is kept.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), (DiscoveredTv{.st = lge,
                                          .usn = "uuid:0a1b-fake::" + lge,
                                          .location = "http://127.0.0.1:1075/",
                                          .server = "WebOS/4.1.0 UPnP/1.0",
                                          .address = asio::ip::make_address("127.0.0.1")}));
  EXPECT_TRUE(found->front().looks_like_lg());
  EXPECT_EQ(
      from_discovered(found->front(), false),
      (tv::TvDevice{.id = "uuid:0a1b-fake", .host = "127.0.0.1", .description = "WebOS/4.1.0 UPnP/1.0"}));

  // What the TV received, byte for byte.
  std::vector<std::string> received;
  ASSERT_TRUE(lt::wait_until(
      [&] {
        // Each poll rereads the whole journal, so the list is emptied first; otherwise a second
        // poll would count the same lines twice.
        received.clear();
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) {
          // The other process may still be writing. A line that does not parse yet is skipped and
          // read again on the next poll.
          auto v = json::parse(line);
          if (v && v->as_object()) received.push_back(*v->as_object()->find("data")->as_string());
        }
        return received.size() >= 2;
      },
      5000ms));
  // The comparison includes the order: the LG target is sent before ssdp:all.
  EXPECT_EQ(
      received,
      (std::vector<std::string>{
          "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
              lge + "\r\n\r\n",
          "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
          "ST: ssdp:all\r\n\r\n"}));
}

TEST_F(MulticastSearch, WithoutARouteToTheGroupTheSearchFailsAtOnce) {
  ASSERT_EQ(lt::run({"ip", "route", "del", "239.0.0.0/8", "dev", "lo"}).status, 0);
  // Puts the route back even when an assertion returns early, because other tests in this
  // namespace need it. It is declared after the deletion is checked, so a failed deletion restores
  // nothing.
  struct Restore {
    ~Restore() { lt::run({"ip", "route", "add", "239.0.0.0/8", "dev", "lo"}); }
  } restore;
  DiscoveryOptions options;
  options.timeout = 10s;
  const auto start = std::chrono::steady_clock::now();
  const auto found = search(options);
  // The bound lies well under the 10s timeout, so a search that waited for answers after the
  // failed send would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // answers are not awaited
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().to_string(), "Network is unreachable");
}

}  // namespace
}  // namespace lumora::lg_ssap::discovery
