// The screen-cast negotiation against a scripted portal (tests/portal_mock.py) on a private
// session bus. One bus serves the whole binary, because the client keeps its connection for the
// life of the process; each test starts its own portal on it.

#include "lumora/media/portal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "lumora/core/log.hpp"
#include "lumora/testing/process.hpp"
#include "scripted_portal.hpp"

namespace lumora::media::portal {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::path_part;
using testing::Portal;
using testing::PrivateBus;

// The initializer runs before main, so the bus is registered before the first test and its SetUp
// exports the address before the first negotiate. GoogleTest owns the environment and deletes it;
// the pointer is not for use.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// The reference points into `capture` and lives as long as it does. std::get throws when the
// source holds another alternative, which fails the calling test.
const CaptureSource::PipeWire& pipe_wire(const PortalCapture& capture) {
  return std::get<CaptureSource::PipeWire>(capture.source.value);
}

// True when the number is open in this process, whatever it refers to: a number that was closed
// and reused also counts. -1 is answered without a lookup.
bool fd_open(int fd) { return fd >= 0 && std::filesystem::exists("/proc/self/fd/" + std::to_string(fd)); }

// The iterator holds a descriptor on the directory while it counts, so the result is one too high.
// Every call has the same surplus and it cancels out, as long as results are compared with each
// other and not with a fixed number.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Descriptor counts are compared only once the client's bus connection exists; the first
// negotiation opens it. Called before the test's portal starts.
void ensure_connected() {
  // Runs once per process; later calls repeat the check on the stored result. With no portal on
  // the bus this negotiation has to fail, and the connection it leaves behind is what the caller
  // needs.
  static const bool connected = [] {
    Cancellation give_up;
    // The thread takes its own copy of `give_up`, because it usually outlives this lambda and a
    // reference would dangle.
    std::thread timer([give_up] {
      std::this_thread::sleep_for(5s);
      give_up.cancel();
    });
    // Detached, not joined: a join would make every quick failure wait the full five seconds.
    timer.detach();
    // Failure is the expected outcome, hence the negation. A success would mean that a portal was
    // already running, and the helper would report it.
    return !negotiate(false, false, std::nullopt, give_up);
  }();
  EXPECT_TRUE(connected);
}

// Keeps order and repeats, so comparing the result checks the sequence of calls as well as their
// number.
std::vector<std::string> methods(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.method);
  return out;
}

// A fragment without the outer braces, so that tests can join further steps to it. In "{{{}}}" the
// doubled braces become literal ones and the middle pair takes this text; the braces inside the
// fragment are an argument and need no doubling.
constexpr const char* kStart =
    R"("Start": {"streams": [[42, {"size": [640, 360]}]], "restore_token": "new-token"})";

// Runs the whole negotiation twice with opposite flags and compares each call's arguments as text,
// so the order of the options counts too.
TEST(Portal, SendsEachStepsOptionsAndReturnsTheCapture) {
  struct Case {
    bool window;
    bool show_cursor;
    std::optional<std::string> token;
    const char* select_options;
  };
  // The first flag moves 'types' from 1 to 2 and the second moves 'cursor_mode' from 1 to 2.
  // 'restore_token' appears just when a token was given, and the non-ASCII letter in it has to
  // arrive unchanged.
  const Case cases[] = {
      {false, false, std::nullopt,
       "{'handle_token': <'TOKEN'>, 'types': <uint32 1>, 'multiple': <false>, 'cursor_mode': <uint32 1>, "
       "'persist_mode': <uint32 2>}"},
      {true, true, "a1B2-c3/d4_e5.f6 é",
       "{'handle_token': <'TOKEN'>, 'types': <uint32 2>, 'multiple': <false>, 'cursor_mode': <uint32 2>, "
       "'restore_token': <'a1B2-c3/d4_e5.f6 é'>, 'persist_mode': <uint32 2>}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select_options);
    // One portal per case: its destructor waits for the bus name to be released before the next
    // case starts another.
    Portal portal(fmt::format("{{{}}}", kStart));
    auto capture = negotiate(c.window, c.show_cursor, c.token);
    ASSERT_TRUE(capture) << capture.error().to_string();

    EXPECT_EQ(pipe_wire(*capture).node_id, 42u);
    // The source carries the plain number while `remote_fd` owns the descriptor, so both have to
    // name the same one.
    EXPECT_EQ(pipe_wire(*capture).fd, capture->remote_fd.get());
    EXPECT_TRUE(fd_open(capture->remote_fd.get()));
    EXPECT_EQ(capture->size,
              std::make_pair(std::optional<std::int32_t>(640), std::optional<std::int32_t>(360)));
    EXPECT_EQ(capture->restore_token, "new-token");

    const auto& calls = portal.calls();
    // Fatal on a mismatch, because the checks below index calls 0 to 4.
    ASSERT_EQ(methods(calls), (std::vector<std::string>{"Get", "CreateSession", "SelectSources", "Start",
                                                        "OpenPipeWireRemote"}));
    EXPECT_EQ(calls[0].params, "('org.freedesktop.portal.ScreenCast', 'version')");
    EXPECT_EQ(calls[1].params, "({'handle_token': <'TOKEN'>, 'session_handle_token': <'TOKEN'>},)");
    // Portal::add has put SENDER and TOKEN in place of the parts that change from run to run, so
    // this text is the same each time.
    const std::string session = "objectpath '/org/freedesktop/portal/desktop/session/SENDER/TOKEN'";
    EXPECT_EQ(calls[2].params, fmt::format("({}, {})", session, c.select_options));
    EXPECT_EQ(calls[3].params, fmt::format("({}, '', {{'handle_token': <'TOKEN'>}})", session));
    EXPECT_EQ(calls[4].params, fmt::format("({}, @a{{sv}} {{}})", session));

    // The session named in the later calls is the one made from CreateSession's second token,
    // and every request has a token of its own.
    std::smatch m;
    // Read from `raw`, since `params` has its tokens masked. The match keeps iterators into that
    // string, which stays in place as long as calls() is not run again.
    ASSERT_TRUE(std::regex_search(calls[1].raw, m, std::regex("'session_handle_token': <'(lumora_\\w+)'>")));
    const std::string session_path =
        fmt::format("/org/freedesktop/portal/desktop/session/{}/{}", path_part(calls[1].sender), m[1].str());
    EXPECT_EQ(capture->session.path, session_path);
    for (std::size_t i = 2; i < calls.size(); ++i)
      EXPECT_NE(calls[i].raw.find(session_path), std::string::npos);
    // CreateSession brings two tokens, SelectSources and Start one each: 2 + 1 + 1 = 4. The
    // session token comes back inside later paths, but a set holds it once; a reused request token
    // would leave fewer than four.
    std::set<std::string> tokens;
    for (const auto& call : calls) {
      static const std::regex token_re("lumora_\\w+");
      for (std::sregex_iterator it(call.raw.begin(), call.raw.end(), token_re), end; it != end; ++it)
        tokens.insert(it->str());
    }
    EXPECT_EQ(tokens.size(), 4u);
  }
}

// The second stream has a size and the first has none, so a size borrowed from the wrong stream
// would show up in the checks.
TEST(Portal, UsesTheFirstStreamAndCopesWithMissingSizeAndToken) {
  Portal portal(R"({"Start": {"streams": [[7, {}], [8, {"size": [1, 1]}]]}})");
  log::Capture logs;
  auto capture = negotiate(false, true, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().to_string();
  EXPECT_EQ(pipe_wire(*capture).node_id, 7u);
  EXPECT_FALSE(capture->size.first);
  EXPECT_FALSE(capture->size.second);
  EXPECT_FALSE(capture->restore_token);
  EXPECT_TRUE(logs.contains("INFO lumora_media_core::portal: portal screencast stream node_id=7"));
  // A missing size is left out of the log line, not printed as an empty or zero value.
  EXPECT_FALSE(logs.contains("width="));
  EXPECT_EQ(capture->debug(), fmt::format("PortalCapture(source=PipeWire(node_id=7, fd={}), size=none, ...)",
                                          capture->remote_fd.get()));
}

// Breaks one step at a time. The text shows how the failure is reported, and the portal's last
// call shows that no later step was sent.
TEST(Portal, FailuresEndTheNegotiationAtTheirStep) {
  struct Case {
    const char* scenario;
    const char* error;      // the whole text, or its beginning when it ends in "…"
    const char* last_call;  // the last method the portal saw; none when GDBus answered for it
  };
  // An error reply and a refusal are worded differently: SelectSources gives "portal
  // select_sources: " for the first and adds "отклонён" for the second. Responses 1 and 2 have
  // texts of their own, 7 falls to the general one, and an empty stream list reads the same as an
  // absent one.
  const Case cases[] = {
      {R"({"screencast": false})",
       "xdg-desktop-portal ScreenCast недоступен: org.freedesktop.DBus.Error.InvalidArgs: …", nullptr},
      {R"({"CreateSession": {"error": "org.freedesktop.DBus.Error.AccessDenied: not you"}})",
       "portal create_session: org.freedesktop.DBus.Error.AccessDenied: not you", "CreateSession"},
      {R"({"CreateSession": {"response": 1}})",
       "portal create_session: request cancelled by the user (response 1)", "CreateSession"},
      {R"({"CreateSession": {"response": 2}})",
       "portal create_session: request ended by the portal (response 2)", "CreateSession"},
      {R"({"SelectSources": {"error": "org.freedesktop.DBus.Error.Failed: bad types"}})",
       "portal select_sources: org.freedesktop.DBus.Error.Failed: bad types", "SelectSources"},
      {R"({"SelectSources": {"malformed": true}})", "portal select_sources: malformed Response of type (s)",
       "SelectSources"},
      {R"({"SelectSources": {"response": 1}})",
       "portal select_sources отклонён: request cancelled by the user (response 1)", "SelectSources"},
      {R"({"SelectSources": {"response": 2}})",
       "portal select_sources отклонён: request ended by the portal (response 2)", "SelectSources"},
      {R"({"Start": {"error": "org.freedesktop.DBus.Error.Failed: no picker"}})",
       "portal start: org.freedesktop.DBus.Error.Failed: no picker", "Start"},
      {R"({"Start": {"response": 1}})",
       "пользователь отменил выбор источника: request cancelled by the user (response 1)", "Start"},
      {R"({"Start": {"response": 2}})",
       "пользователь отменил выбор источника: request ended by the portal (response 2)", "Start"},
      {R"({"Start": {"response": 7}})", "пользователь отменил выбор источника: unexpected response code 7",
       "Start"},
      {R"({"Start": {"streams": []}})", "портал не вернул ни одного потока", "Start"},
      {R"({"Start": {}})", "портал не вернул ни одного потока", "Start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Portal portal(c.scenario);
    auto capture = negotiate(false, false, "kept-token");
    ASSERT_FALSE(capture);
    std::string expected = c.error;
    // The mark takes several bytes in UTF-8, so its length comes from the string and not from a
    // count of characters.
    const std::string ellipsis = "…";
    if (expected.ends_with(ellipsis)) {
      expected.resize(expected.size() - ellipsis.size());
      EXPECT_TRUE(capture.error().to_string().starts_with(expected)) << capture.error().to_string();
    } else {
      EXPECT_EQ(capture.error().to_string(), expected);
    }
    const auto& calls = portal.calls();
    // EXPECT_STREQ accepts null pointers and treats null as equal to null alone, so a portal that
    // saw no call matches just the row that expects none.
    EXPECT_STREQ(calls.empty() ? nullptr : calls.back().method.c_str(), c.last_call);
  }
}

// Starts no portal. It depends on Portal::stop in earlier tests having waited until the bus
// dropped the name.
TEST(Portal, NoPortalOnTheBusMeansTheInterfaceIsUnavailable) {
  auto capture = negotiate(false, false, std::nullopt);
  ASSERT_FALSE(capture);
  EXPECT_TRUE(capture.error().to_string().starts_with(
      "xdg-desktop-portal ScreenCast недоступен: org.freedesktop.DBus.Error.ServiceUnknown: "))
      << capture.error().to_string();
}

// The connection lasts as long as the process, so a new address would change nothing here once one
// is open. The "threadsafe" style starts the binary afresh for the child, which then connects to
// the address set in the statement.
TEST(PortalDeathTest, NoSessionBusMeansTheInterfaceIsUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-bus", 1);
        auto capture = negotiate(false, false, std::nullopt);
        std::fprintf(stderr, "%s\n", capture ? "ok" : capture.error().to_string().c_str());
        std::exit(capture ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "xdg-desktop-portal ScreenCast недоступен: Could not connect: ");
}

TEST(Portal, MissingDescriptorStillGivesACaptureThatClosesNothing) {
  for (const char* scenario :
       {R"("OpenPipeWireRemote": {"error": "org.freedesktop.DBus.Error.Failed: no remote"})",
        R"("OpenPipeWireRemote": {"fd": "none"})"}) {
    SCOPED_TRACE(scenario);
    // Has to precede the portal, as this negotiation is meant to fail. Without it a connection
    // opened later would look like a leaked descriptor.
    ensure_connected();
    Portal portal(fmt::format("{{{}, {}}}", kStart, scenario));
    log::Capture logs;
    // Taken after the portal and the log capture exist, so that whatever they opened is part of
    // the baseline.
    auto fds = open_fds();
    {
      auto capture = negotiate(false, false, std::nullopt);
      ASSERT_TRUE(capture) << capture.error().to_string();
      EXPECT_EQ(pipe_wire(*capture).fd, -1);
      EXPECT_FALSE(capture->remote_fd);
      // Checked while the capture is alive and again after it is gone: a higher count would be a
      // leak, a lower one the close of a descriptor that belongs to something else.
      EXPECT_EQ(open_fds(), fds);
    }
    EXPECT_EQ(open_fds(), fds);
    auto records = logs.records();
    auto w1 = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
      return r.level == log::Level::warn &&
             r.message == "OpenPipeWireRemote не удался; pipewiresrc подключится сам";
    });
    ASSERT_NE(w1, records.end());
    ASSERT_EQ(w1->fields.size(), 1u);
    EXPECT_EQ(w1->fields[0].key, "error");
    EXPECT_FALSE(w1->fields[0].value.empty());
  }
}

TEST(Portal, ReleasingTheCaptureClosesTheDescriptorOnce) {
  ensure_connected();
  Portal portal(fmt::format("{{{}}}", kStart));
  auto fds = open_fds();
  auto capture = negotiate(false, false, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().to_string();
  const int fd = capture->remote_fd.get();
  ASSERT_TRUE(fd_open(fd));
  // Exactly one more: the descriptor handed to the capture, with no duplicate left open.
  EXPECT_EQ(open_fds(), fds + 1);
  // Counted before the release, for the comparison at the end of the test.
  auto sent = portal.calls().size();
  {
    // Ownership moves to `held`, whose scope ends before the checks that expect the descriptor to
    // be closed.
    PortalCapture held = std::move(*capture);
    capture = fail("moved away");  // the moved-from capture is destroyed here and must not close
    EXPECT_TRUE(fd_open(fd));
  }
  EXPECT_FALSE(fd_open(fd));
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(portal.calls().size(), sent) << "releasing sent something to the portal";
}

// Covers both directions, the token sent and the token returned, in the log and in debug().
TEST(Portal, RestoreTokensNeverReachTheLog) {
  // The lowest level lets every message through, so a token in a trace line would be caught too.
  // The filter is global and is put back at the end.
  log::set_filter(*log::Filter::parse("trace"));
  Portal portal(
      R"({"Start": {"streams": [[42, {"size": [640, 360]}]], "restore_token": "returned-secret"}})");
  log::Capture logs;
  auto capture = negotiate(true, false, "saved-secret");
  ASSERT_TRUE(capture) << capture.error().to_string();
  EXPECT_EQ(capture->restore_token, "returned-secret");
  // Without any records the searches below would pass for nothing.
  EXPECT_FALSE(logs.records().empty());
  for (const char* secret : {"saved-secret", "returned-secret"}) {
    EXPECT_FALSE(logs.contains(secret));
    EXPECT_EQ(capture->debug().find(secret), std::string::npos);
  }
  EXPECT_EQ(capture->debug(),
            fmt::format("PortalCapture(source=PipeWire(node_id=42, fd={}), size=640x360, ...)",
                        capture->remote_fd.get()));
  log::set_filter(log::Filter::default_filter());
}

TEST(Portal, OneBusConnectionServesEveryNegotiation) {
  Portal portal(fmt::format("{{{}}}", kStart));
  ASSERT_TRUE(negotiate(false, false, std::nullopt));
  ASSERT_TRUE(negotiate(true, true, std::nullopt));
  const auto& calls = portal.calls();
  // Two negotiations of five calls each. The bus gives every connection its own unique name, so
  // equal senders mean one connection.
  ASSERT_EQ(calls.size(), 10u);
  for (const auto& c : calls) EXPECT_EQ(c.sender, calls[0].sender);
}

TEST(Portal, FollowsThePathsThePortalReturns) {
  // An older portal makes request objects at paths of its own and may name another session.
  Portal portal(fmt::format(
      R"({{"CreateSession": {{"other_path": true, "session_handle": "/org/freedesktop/portal/desktop/session/x/s1"}},
          "SelectSources": {{"other_path": true}}, {}}})",
      R"("Start": {"other_path": true, "streams": [[5, {}]]})"));
  auto capture = negotiate(false, false, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().to_string();
  EXPECT_EQ(pipe_wire(*capture).node_id, 5u);
  // This path is not built from the client's token, so it can only have come from the portal's
  // answer.
  EXPECT_EQ(capture->session.path, "/org/freedesktop/portal/desktop/session/x/s1");
  // The last call has to use the returned path as well; the quotes make the match cover the whole
  // path.
  EXPECT_NE(portal.calls().back().raw.find("'/org/freedesktop/portal/desktop/session/x/s1'"),
            std::string::npos);
}

// Node 42 is the one scripted for the real answer, so finding it shows which response was used.
TEST(Portal, IgnoresResponsesForgedByAnotherPeer) {
  Portal portal(R"({"Start": {"spoof": true, "streams": [[42, {}]]}})");
  auto capture = negotiate(false, false, std::nullopt);
  ASSERT_TRUE(capture) << capture.error().to_string();
  EXPECT_EQ(pipe_wire(*capture).node_id, 42u);
}

TEST(Portal, CancellingAbandonsTheOpenDialog) {
  Portal portal(R"({"Start": {"hold": true}})");
  Cancellation cancel;
  // While negotiate blocks, this thread alone uses `portal`, which has no lock; the main thread
  // touches it again after the join. The cancel comes even if Start is never seen, so the
  // negotiation cannot hang.
  std::thread giver_up([&] {
    // The pause lets the client get from sending Start to waiting for its response.
    if (portal.wait_call("Start")) std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto began = std::chrono::steady_clock::now();
  auto capture = negotiate(false, false, std::nullopt, cancel);
  // Joined before the first fatal check: returning with a joinable thread would end the process.
  giver_up.join();
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().to_string(), "portal negotiation cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // The dialog of the abandoned request is dismissed.
  ASSERT_TRUE(portal.wait_call("Close"));
  const auto& calls = portal.calls();
  std::smatch m;
  // Index 3 is Start, after Get, CreateSession and SelectSources.
  ASSERT_TRUE(std::regex_search(calls[3].raw, m, std::regex("'handle_token': <'(lumora_\\w+)'>")));
  // For Close the second word of the portal's line is the request's object path, so `sender` holds
  // that path here.
  EXPECT_EQ(calls.back().sender, fmt::format("/org/freedesktop/portal/desktop/request/{}/{}",
                                             path_part(calls[3].sender), m[1].str()));

  // A negotiation cancelled before it starts sends nothing.
  auto sent = calls.size();
  // The same Cancellation stays cancelled, so a second use fails at once.
  EXPECT_EQ(negotiate(false, false, std::nullopt, cancel).error().to_string(),
            "portal negotiation cancelled");
  EXPECT_EQ(portal.calls().size(), sent);
}

TEST(Portal, APortalThatLeavesEndsTheWait) {
  Portal portal(R"({"Start": {"hold": true}})");
  // Waiting for Start fixes the step at which the portal goes away, and so the prefix of the
  // error. The destructor calls stop() a second time, which therefore has to work on a portal that
  // is already stopped.
  std::thread killer([&] {
    portal.wait_call("Start");
    portal.stop();
  });
  auto capture = negotiate(false, false, std::nullopt);
  killer.join();
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().to_string(), "portal start: org.freedesktop.portal.Desktop left the session bus");
}

}  // namespace
}  // namespace lumora::media::portal
