// Receiver discovery: the record's JSON forms, the address choice, display names, what one
// discovery makes of the browser's reports, and the search loop over scripted browsers (deadline,
// early end, start and browse failures) and over an absent avahi-daemon.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <limits>
#include <thread>

#include "lumora/core/runtime.hpp"
#include "lumora/session/receivers.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::session::receivers {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Throws on malformed text, so a typing error in a table ends the test instead of passing as some
// other address.
ip::address addr(const char* text) { return ip::make_address(text); }

// An empty string and an absent value differ: platform "" is written as an empty field, while a
// version of nullopt leaves its key out.
TEST(ReceiverJson, WritesFieldsInOrderAndLeavesOutAbsentOnes) {
  Receiver full{"Kitchen._lumora._tcp.local.", "Kitchen", "192.168.1.20", 47000, "androidtv", "1.2"};
  EXPECT_EQ(json::to_json(full),
            R"({"id":"Kitchen._lumora._tcp.local.","name":"Kitchen","host":"192.168.1.20","port":47000,)"
            R"("platform":"androidtv","version":"1.2"})");
  Receiver bare{"a", "b", "10.0.0.7", 1, "", std::nullopt};
  EXPECT_EQ(json::to_json(bare), R"({"id":"a","name":"b","host":"10.0.0.7","port":1,"platform":""})");
  EXPECT_EQ(json::to_json(std::vector<Receiver>{}), "[]");
}

// A row either names the expected receiver or leaves it nullopt and names the exact error text.
TEST(ReceiverJson, DecodesObjectsAndArraysByTheirRules) {
  struct Case {
    const char* text;
    std::optional<Receiver> want;
    const char* error = "";
  };
  // What the four required fields alone give. A null platform decodes like a missing one, and the
  // unknown key "extra" is skipped.
  const Receiver r4{"i", "n", "h", 5, std::nullopt, std::nullopt};
  // The array form goes by position: four required elements, then up to two optional ones, so
  // lengths 3 and 7 are both refused, with different messages. Port 65536 is one above the largest
  // 16-bit value, and -1 one below the smallest.
  const Case cases[] = {
      {R"({"id":"i","name":"n","host":"h","port":5,"platform":null,"extra":[1]})", r4},
      {R"({"port":5,"host":"h","name":"n","id":"i","version":"2"})",
       Receiver{"i", "n", "h", 5, std::nullopt, "2"}},
      {R"({"id":"i","name":"n","host":"h"})", std::nullopt, "missing field `port`"},
      {R"({"id":"i","name":"n","host":"h","port":65536})", std::nullopt,
       "invalid value: integer `65536`, expected u16"},
      {R"({"id":"i","name":"n","host":"h","port":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u16"},
      {R"({"id":"i","name":"n","host":"h","port":"5"})", std::nullopt,
       "invalid type: string \"5\", expected u16"},
      {R"(["i","n","h",5])", r4},
      {R"(["i","n","h",5,"tv",null])", Receiver{"i", "n", "h", 5, "tv", std::nullopt}},
      {R"(["i","n","h"])", std::nullopt, "invalid length 3, expected struct Receiver with 6 elements"},
      {R"(["i","n","h",5,null,null,7])", std::nullopt, "invalid length 7, expected fewer elements in array"},
      {R"("Kitchen")", std::nullopt, "invalid type: string \"Kitchen\", expected struct Receiver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::parse(c.text);
    ASSERT_TRUE(value);
    auto got = json::decode<Receiver>(*value, json::kInterface);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

TEST(PickAddress, RoutableIpv4ThenLoopbackAndLinkLocalThenIpv6WithoutScope) {
  struct Case {
    std::vector<ip::address> addresses;
    const char* want;
  };
  // With a scope set, the address prints with a "%" suffix; the expected "fe80::1" therefore shows
  // that the scope was dropped from the result.
  auto scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  const Case cases[] = {
      {{scoped, addr("192.168.1.20")}, "192.168.1.20"},
      {{addr("2001:db8::1"), addr("169.254.3.4")}, "169.254.3.4"},
      {{scoped}, "fe80::1"},
      {{addr("2001:db8::5"), addr("2001:db8::6")}, "2001:db8::5"},
      {{addr("127.0.0.1"), addr("10.0.0.7")}, "10.0.0.7"},
      {{addr("2001:db8::5"), addr("127.0.0.1")}, "127.0.0.1"},
      {{addr("127.9.9.9"), addr("169.254.0.1"), addr("172.16.0.1")}, "172.16.0.1"},
      {{addr("169.253.0.1"), addr("128.0.0.1")}, "169.253.0.1"},
      {{addr("169.254.0.9"), addr("127.0.0.1")}, "169.254.0.9"},
  };
  for (const Case& c : cases) {
    auto got = pick_address(c.addresses);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_string(), c.want);
  }
  EXPECT_FALSE(pick_address({}));
}

TEST(DisplayName, CutsTheExactServiceSuffixAndTrailingDots) {
  // The suffix includes its leading dot and is matched by case. "Kitchen..._lumora._tcp.local."
  // loses the suffix to become "Kitchen..", then its dots to become "Kitchen". Where nothing would
  // be left the full name is kept: ".._lumora._tcp.local." would shrink to "." and then to an
  // empty string. The sequence \032 is not decoded.
  const std::pair<const char*, const char*> cases[] = {
      {"Kitchen._lumora._tcp.local.", "Kitchen"},
      {"Living.Room._lumora._tcp.local.", "Living.Room"},
      {"Kitchen..._lumora._tcp.local.", "Kitchen"},
      {"Kitchen\\032TV._lumora._tcp.local.", "Kitchen\\032TV"},
      {"Гостиная._lumora._tcp.local.", "Гостиная"},
      {"Kitchen._LUMORA._tcp.local.", "Kitchen._LUMORA._tcp.local."},
      {"Kitchen._lumora._tcp.local", "Kitchen._lumora._tcp.local"},
      {"_lumora._tcp.local.", "_lumora._tcp.local."},
      {".._lumora._tcp.local.", ".._lumora._tcp.local."},
      {"", ""},
  };
  for (const auto& [fullname, want] : cases) EXPECT_EQ(display_name(fullname), want) << fullname;
}

ServiceResolved resolved(std::string fullname, LookupSource source, const char* address, std::uint16_t port,
                         TxtEntries txt = {}) {
  return {std::move(fullname), source, addr(address), port, std::move(txt)};
}

// Two sources that differ in the second number alone, so one instance can be reported by two
// separate lookups whose addresses are held side by side.
constexpr LookupSource kV4{2, 0};
constexpr LookupSource kV6{2, 1};

TEST(Discovery, CollectsAnInstancesAddressesAcrossItsLookups) {
  Discovery d;
  d.on_event(resolved("TV._lumora._tcp.local.", kV6, "fe80::1", 7000));
  ASSERT_EQ(d.receivers().size(), 1u);
  EXPECT_EQ(d.receivers()[0].host, "fe80::1");
  d.on_event(resolved("TV._lumora._tcp.local.", kV4, "10.1.2.3", 7000));
  ASSERT_EQ(d.receivers().size(), 1u);
  EXPECT_EQ(d.receivers()[0].host, "10.1.2.3");
  // The same lookup reporting a new address replaces its old one.
  d.on_event(resolved("TV._lumora._tcp.local.", kV4, "10.1.2.4", 7000));
  EXPECT_EQ(d.receivers()[0].host, "10.1.2.4");
  // A removed lookup leaves the entry in place; its address no longer counts afterwards.
  d.on_event(ServiceRemoved{"TV._lumora._tcp.local.", kV4});
  ASSERT_EQ(d.receivers().size(), 1u);
  EXPECT_EQ(d.receivers()[0].host, "10.1.2.4");
  d.on_event(resolved("TV._lumora._tcp.local.", kV6, "fe80::2", 7001));
  EXPECT_EQ(d.receivers()[0].host, "fe80::2");
  EXPECT_EQ(d.receivers()[0].port, 7001);
  // A removal for an instance that was not seen before changes nothing.
  d.on_event(ServiceRemoved{"Unknown._lumora._tcp.local.", kV4});
  EXPECT_EQ(d.receivers().size(), 1u);
}

TEST(Discovery, OneEntryPerInstanceCarryingTheLastResolutionThenSortedByName) {
  Discovery d;
  d.on_event(resolved("b._lumora._tcp.local.", kV4, "10.0.0.1", 1, {{"platform", "webos"}, {"ver", "1"}}));
  d.on_event(resolved("A._lumora._tcp.local.", kV4, "10.0.0.2", 2));
  d.on_event(resolved("a._lumora._tcp.local.", kV4, "10.0.0.3", 3));
  // Replaces the entry for "b" as a whole: platform turns from "webos" to an empty string, and the
  // earlier version "1" is dropped rather than merged, which the JSON at the end of the test
  // confirms.
  d.on_event(resolved("b._lumora._tcp.local.", kV4, "10.0.0.9", 9, {{"platform", ""}}));
  ASSERT_EQ(d.receivers().size(), 3u);
  EXPECT_EQ(d.receivers().back().id, "b._lumora._tcp.local.");  // moved to the end by its re-resolution
  // Same display name, other full names: both stay, in resolution order.
  d.on_event(resolved("Kitchen._lumora._tcp.local.", kV4, "10.0.0.5", 5));
  d.on_event(resolved("Kitchen._LUMORA._tcp.local.", kV4, "10.0.0.6", 6));
  d.on_event(resolved("Kitchen.._lumora._tcp.local.", kV4, "10.0.0.4", 4));
  d.on_event(resolved("Kit._lumora._tcp.local.", kV4, "10.0.0.7", 7));
  ASSERT_EQ(d.receivers().size(), 7u);

  // Called on an rvalue, so the discovery gives up its list; it must not be used after this.
  auto sorted = std::move(d).take_sorted();
  std::vector<std::string> ids;
  for (const auto& r : sorted) ids.push_back(r.id);
  // The order is by display name, compared by character code, so "A" precedes "Kit" and "a"
  // follows the Kitchens. The two entries named "Kitchen" keep their resolution order: sorting by
  // id would put the one with two dots first, since "." comes before "_". The _LUMORA entry keeps
  // its full name as display name and so sorts after the plain "Kitchen".
  EXPECT_EQ(ids, (std::vector<std::string>{"A._lumora._tcp.local.", "Kit._lumora._tcp.local.",
                                           "Kitchen._lumora._tcp.local.", "Kitchen.._lumora._tcp.local.",
                                           "Kitchen._LUMORA._tcp.local.", "a._lumora._tcp.local.",
                                           "b._lumora._tcp.local."}));
  EXPECT_EQ(json::to_json(sorted.back()),
            R"({"id":"b._lumora._tcp.local.","name":"b","host":"10.0.0.9","port":9,"platform":""})");
}

TEST(Discovery, TxtEntriesAreTakenByExactKeyFirstOneWinning) {
  Discovery d;
  // "Platform" with a capital does not match, and of the two "platform" entries the first counts.
  // An empty "ver" gives an empty version, not an absent one.
  d.on_event(resolved("x._lumora._tcp.local.", kV4, "10.0.0.1", 1,
                      {{"Platform", "no"}, {"platform", "androidtv"}, {"platform", "second"}, {"ver", ""}}));
  EXPECT_EQ(d.receivers()[0].platform, "androidtv");
  EXPECT_EQ(d.receivers()[0].version, "");
}

TEST(CappedWindow, NeverNegativeNorBeyondADay) {
  EXPECT_EQ(capped_window(3000ms), 3000ms);
  EXPECT_EQ(capped_window(-5ms), 0ms);
  EXPECT_EQ(capped_window(std::chrono::milliseconds::max()), kMaxDiscoveryWindow);
  EXPECT_EQ(discovery_window(0), 0ms);
  EXPECT_EQ(discovery_window(3000), 3000ms);
  EXPECT_EQ(discovery_window(std::numeric_limits<std::uint64_t>::max()), kMaxDiscoveryWindow);
  // 2^63 is one more than a signed 64-bit count can hold. Converted before being capped it would
  // turn negative and come out as a window of zero instead of a day.
  EXPECT_EQ(discovery_window(std::uint64_t{1} << 63), kMaxDiscoveryWindow);
}

// A browser that reports what the test scripts.
struct Script {
  // Set to make the factory fail, so that no browser is created at all.
  std::optional<std::string> start_error;
  std::optional<std::string> browse_error;
  std::vector<BrowserEvent> at_browse;  // queued when the browse is accepted
  // Closes the channel after the events above have been queued; those are still delivered before
  // the stream ends.
  bool close_at_browse = false;
  // How long the factory blocks before it answers, standing in for a slow start.
  std::chrono::milliseconds start_time{0};
  std::string browsed;
  // Atomic because the search runs on the runtime's pool while the test has its own thread.
  std::atomic<bool> shut_down{false};
  // Owned by the script and not by the browser, so a test can send events even before the browser
  // exists.
  SharedChannel<BrowserEvent> events = make_channel<BrowserEvent>();
};

// Holds a reference to its script, which must outlive the browser. The tests keep the script on
// their stack and wait for the search to finish before leaving.
class ScriptedBrowser final : public Browser {
 public:
  explicit ScriptedBrowser(Script& s) : s_(s) {}
  Result<void> browse(std::string_view service_type) override {
    s_.browsed = service_type;
    // The requested service type is already recorded here, but a refused browse queues no events
    // and leaves the channel open.
    if (s_.browse_error) return fail("{}", *s_.browse_error);
    for (const auto& e : s_.at_browse) s_.events->send(e);
    if (s_.close_at_browse) s_.events->close();
    return {};
  }
  SharedChannel<BrowserEvent> events() override { return s_.events; }
  void shutdown() override { s_.shut_down = true; }

 private:
  Script& s_;
};

// The returned function captures the script by reference. The delay comes before the error check,
// so a failing start can be slow too.
BrowserFactory factory(Script& s) {
  return [&s]() -> Result<std::unique_ptr<Browser>> {
    std::this_thread::sleep_for(s.start_time);
    if (s.start_error) return fail("{}", *s.start_error);
    return std::unique_ptr<Browser>(std::make_unique<ScriptedBrowser>(s));
  };
}

struct Outcome {
  Result<std::vector<Receiver>> result;
  std::chrono::steady_clock::duration took;
};

// Runs the coroutine on the shared pool and blocks the test's thread until it finishes; get() also
// rethrows an exception from it. The time taken includes the browser's start, not just the window.
Outcome run_discover(std::chrono::milliseconds window, const BrowserFactory& start) {
  const auto begin = std::chrono::steady_clock::now();
  auto result = asio::co_spawn(runtime::pool(), discover(window, start), asio::use_future).get();
  return {std::move(result), std::chrono::steady_clock::now() - begin};
}

TEST(Discover, EndsEarlyWhenTheEventStreamEndsAndShutsTheBrowserDown) {
  Script s;
  s.at_browse = {resolved("b._lumora._tcp.local.", kV4, "10.0.0.1", 1),
                 resolved("a._lumora._tcp.local.", kV4, "10.0.0.2", 2)};
  s.close_at_browse = true;
  // A window far past any clock's range is capped, and the early end does not wait for it.
  auto out = run_discover(std::chrono::milliseconds::max(), factory(s));
  ASSERT_TRUE(out.result) << out.result.error();
  ASSERT_EQ(out.result->size(), 2u);
  // "a" was queued second, so its first place shows that the result is sorted.
  EXPECT_EQ((*out.result)[0].name, "a");
  EXPECT_EQ(s.browsed, "_lumora._tcp.local.");
  EXPECT_TRUE(s.shut_down);
  EXPECT_LT(out.took, 5s);
}

TEST(Discover, TheWindowCountsFromTheAcceptedBrowse) {
  Script s;
  s.start_time = 600ms;  // longer than the window
  s.at_browse = {resolved("Kitchen._lumora._tcp.local.", kV4, "10.0.0.1", 1)};
  auto out = run_discover(300ms, factory(s));
  ASSERT_TRUE(out.result);
  ASSERT_EQ(out.result->size(), 1u);
  // 600 ms of start plus the full 300 ms window. Had the window counted from the call, it would
  // have run out before the browse began.
  EXPECT_GE(out.took, 900ms);
  EXPECT_TRUE(s.shut_down);
}

TEST(Discover, ZeroWindowReturnsAtOnceAndSilenceLastsTheWindow) {
  Script zero;
  zero.at_browse = {resolved("Kitchen._lumora._tcp.local.", kV4, "10.0.0.1", 1)};
  auto at_once = run_discover(0ms, factory(zero));
  ASSERT_TRUE(at_once.result);
  // The event was queued as soon as the browse was accepted, yet a zero window ends the search
  // without taking it.
  EXPECT_TRUE(at_once.result->empty());
  EXPECT_LT(at_once.took, 2s);

  // Sends nothing and leaves its channel open, so the deadline is what ends this search.
  Script silent;
  auto waited = run_discover(200ms, factory(silent));
  ASSERT_TRUE(waited.result);
  EXPECT_EQ(json::to_json(*waited.result), "[]");
  EXPECT_GE(waited.took, 200ms);
  EXPECT_LT(waited.took, 5s);
}

TEST(Discover, TakesEventsThatArriveWhileItWaits) {
  Script s;
  // The close comes about 100 ms after the thread starts, far inside the 30 s window, so the
  // search must be woken by the channel and not by its deadline.
  std::thread announcer([&] {
    std::this_thread::sleep_for(50ms);
    s.events->send(resolved("Kitchen._lumora._tcp.local.", kV4, "10.0.0.1", 1));
    s.events->send(ServiceRemoved{"Kitchen._lumora._tcp.local.", kV4});
    std::this_thread::sleep_for(50ms);
    s.events->close();
  });
  auto out = run_discover(30s, factory(s));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  announcer.join();
  ASSERT_TRUE(out.result);
  ASSERT_EQ(out.result->size(), 1u);  // a removal does not take the entry out
  EXPECT_EQ((*out.result)[0].host, "10.0.0.1");
  EXPECT_LT(out.took, 10s);
}

// The prefix tells which step failed, while the browser's own text follows unchanged.
TEST(Discover, StartAndBrowseFailuresNameTheirStep) {
  Script no_daemon;
  no_daemon.start_error = "Daemon not running";
  auto a = run_discover(1s, factory(no_daemon));
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().to_string(), "mDNS недоступен: Daemon not running");

  Script refused;
  refused.browse_error = "Invalid service type";
  auto b = run_discover(1s, factory(refused));
  ASSERT_FALSE(b.result);
  EXPECT_EQ(b.result.error().to_string(), "mDNS browse: Invalid service type");
}

// The real browser without a daemon: a system bus that does not exist, and a private system bus on
// which no avahi-daemon runs. Neither touches the machine's own bus.
TEST(AvahiBrowser, WithoutTheDaemonDiscoveryFailsAsUnavailable) {
  // Holds the address of the missing bus as well as the private bus's socket and configuration.
  testing::TempDir dir;
  const std::string missing = "unix:path=" + (dir.path() / "no-bus").string();
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1), 0);
  auto a = run_discover(1s, start_avahi_browser);
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().to_string(), "mDNS недоступен: Daemon not running");

  const auto socket = dir.path() / "bus";
  const auto config = dir.path() / "bus.conf";
  {
    // Written and closed in a scope of its own, so the configuration is complete on disk before
    // dbus-daemon reads it.
    std::FILE* f = std::fopen(config.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f,
                 "<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>",
                 socket.c_str());
    std::fclose(f);
  }
  // Without forking, the daemon stays the direct child that this object manages.
  testing::Process bus({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                       {.quiet = true});
  // Both cases expect the same message, so connecting before the socket exists would quietly
  // repeat the missing-bus case instead of testing a bus without avahi-daemon.
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(socket); }, 10s));
  const std::string bus_address = "unix:path=" + socket.string();
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1), 0);
  auto b = run_discover(1s, start_avahi_browser);
  ASSERT_FALSE(b.result);
  EXPECT_EQ(b.result.error().to_string(), "mDNS недоступен: Daemon not running");
}

}  // namespace
}  // namespace lumora::session::receivers
