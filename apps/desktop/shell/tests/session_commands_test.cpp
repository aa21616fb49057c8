// The commands over the real session runtime, the real TV search and a real receiver, inside the
// private network namespace of scripts/in-netns (lo with multicast, and a veth pair 10.77.0.1/2).

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "fake_tv.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/desktop/commands.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::desktop {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Collects session events from other threads and lets a test block until a given one arrives. The
// two lists grow together, so the same index refers to the same event in both.
class PageEvents : public EventSink {
 public:
  Result<> emit(std::string_view, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    // The event's name is read from the payload's "event" field, not from the first argument,
    // which is ignored. A payload that is no object, or has no such text, is recorded as "?" so
    // that it still shows up in exact comparisons.
    const json::Value* tag = payload.as_object() ? payload.as_object()->find("event") : nullptr;
    names_.push_back(tag && tag->as_string() ? *tag->as_string() : "?");
    texts_.push_back(json::to_string(payload));
    cv_.notify_all();
    return {};
  }
  // Waits (bounded) until an event of this name has come; every name so far.
  std::vector<std::string> wait_for(const std::string& name, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    // The result is ignored on purpose: after a timeout the list is returned without the name, and
    // the caller's comparison fails showing what did arrive.
    cv_.wait_for(lock, limit, [&] { return std::find(names_.begin(), names_.end(), name) != names_.end(); });
    return names_;
  }
  // Every event so far as the page received it.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Needed before a second session in the same test, because wait_for would otherwise be satisfied
  // at once by the first session's events.
  void clear() {
    std::lock_guard lock(mutex_);
    names_.clear();
    texts_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<std::string> texts_;
};

// A TCP port that nothing listens on right now.
std::uint16_t unused_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, which gives the port up for the
  // caller to use.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Whether a new listener can take the port on every IPv4 address.
bool port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT; on Linux a
  // live listener still makes it fail. Only a server that is really running therefore counts as
  // holding the port.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind({asio::ip::address_v4::any(), port}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

// A receiver application that takes one invitation on a loopback port: it reads the line and
// answers `reply`.
class InvitedReceiver {
 public:
  explicit InvitedReceiver(std::string reply)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), reply_(std::move(reply)) {
    // The acceptor is already listening when the thread starts, so port() is valid right after
    // construction and a client that connects early waits in the queue.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::streambuf buffer;
      asio::read_until(socket, buffer, '\n', ec);
      std::string text(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      {
        // The line is stored before the reply is written, so whoever has seen the reply finds the
        // line complete.
        std::lock_guard lock(mutex_);
        // read_until may take in more than the first line, so everything from the newline on is
        // cut off.
        line_ = text.substr(0, text.find('\n'));
      }
      asio::write(socket, asio::buffer(reply_ + "\n"), ec);
    });
  }
  ~InvitedReceiver() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The thread uses the members, so it has to end before they are destroyed.
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string line() {
    std::lock_guard lock(mutex_);
    return line_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  std::mutex mutex_;
  std::string line_;
  std::thread thread_;
};

class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() {
    const char* in_netns = std::getenv("LUMORA_IN_NETNS");
    // An EXPECT, because fatal assertions cannot be used in a constructor. The test body therefore
    // still runs outside the namespace, with this message among its failures.
    EXPECT_TRUE(in_netns && std::string(in_netns) == "1") << "run this test through scripts/in-netns";
    // Replaces the real monitor query with a fixed list of one, so the commands do not depend on a
    // display.
    services.app.monitors = []() -> Result<MonitorList> {
      return MonitorList{std::nullopt, {Monitor{"X", 0, 0, 640, 360, 1.0}}};
    };
    services.app.resource_dir = [this]() -> Result<std::filesystem::path> { return home.path(); };
    services.app.dev_receiver_web.clear();
    // Comes after the overrides above, so the commands are registered with the replaced services.
    install_commands(router, services, state);
  }

  std::string call_with(std::string_view name, const json::Value& args,
                        std::chrono::milliseconds limit = 20s) {
    // Shared with the callback, so an answer that comes after the time limit still finds a live
    // promise.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    router.dispatch(name, args, CallContext{events, "main", "lumora://localhost"},
                    Reply([answer](CommandResult r) {
                      // Flattens the result to "ok:" plus JSON or "err:" plus the message, so one
                      // string comparison covers both outcomes.
                      answer->set_value(r ? "ok:" + json::to_string(*r) : "err:" + r.error());
                    }));
    if (future.wait_for(limit) != std::future_status::ready) return "<no answer>";
    return future.get();
  }
  std::string call(std::string_view name, std::string_view args = "{}") {
    return call_with(name, *json::parse(args));
  }

  std::string start(const session::SessionConfig& config) {
    json::Object args;
    // The command takes its settings under the key "config", not as the argument object itself.
    args.set("config", to_value(config));
    return call_with("start_session", json::Value(std::move(args)));
  }

  static session::SessionConfig lan(std::uint16_t port, bool tls) {
    auto c = session::SessionConfig::defaults();
    c.mode = session::LanMode{.port = port, .tls = tls};
    // Uses the test capture source, so a session needs no screen to record.
    c.stream.video = media::CaptureSource::Test{};
    c.device_name = "desk";
    return c;
  }

  bool slot_empty() {
    // Polls, because a session that ends by itself is taken out of the slot by another task, which
    // may happen a little after its last event was seen.
    return testing::wait_until([&] { return call("session_status") == "ok:null"; }, 10s);
  }

  // Declared first and so destroyed last: the resource_dir override hands out this directory's
  // path for as long as the services exist.
  testing::TempDir home;
  CommandServices services = CommandServices::real();
  AppState state;
  // Comes after services and state, which its commands were installed with, so it is destroyed
  // before them.
  CommandRouter router{runtime::executor()};
  std::shared_ptr<PageEvents> events = std::make_shared<PageEvents>();
};

TEST_F(SessionCommandsTest, TvSearchThroughTheCommand) {
  testing::FakeTv tv(testing::FakeTvOptions{.ssdp_uuid = "living-room"});
  // The answer's source address is whichever of the namespace's own the responder's route picks.
  const std::string found = std::regex_replace(call("discover_tvs", R"({"timeoutMs":700})"),
                                               std::regex(R"("host":"[0-9.]+")"), "HOST");
  EXPECT_EQ(found,
            R"(ok:[{"id":"uuid:living-room",HOST,"description":"WebOS/4.1.0 UPnP/1.0","paired":false}])");
  // Shows that the search went out over the network and reached the responder, so the answer above
  // was not made up from stored data.
  EXPECT_FALSE(tv.events("search", "ssdp").empty());
}

TEST_F(SessionCommandsTest, ALanSessionHoldsItsPortUntilStopped) {
  const std::uint16_t port = unused_port();
  const std::string started = start(lan(port, true));
  ASSERT_TRUE(started.starts_with("ok:{")) << started;
  // Skips the three characters of "ok:" to leave the snapshot's JSON.
  auto snapshot = json::parse(started.substr(3));
  ASSERT_TRUE(snapshot && snapshot->as_object());
  const std::string urls = json::to_string(*snapshot->as_object()->find("ws_urls"));
  // The session was started with tls set to true, so the address offered must use wss, and it must
  // name an interface of the namespace and not loopback.
  EXPECT_NE(urls.find(fmt::format("wss://10.77.0.1:{}/ws", port)), std::string::npos) << urls;
  EXPECT_FALSE(port_free(port)) << "the in-process signaling server listens";
  auto names = events->wait_for("signaling");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "signaling") << "its run task reached the server";

  // The text says that a session is already running. The second start is refused without touching
  // the first, which the next check confirms.
  EXPECT_EQ(start(lan(port, true)), "err:сессия уже запущена");
  EXPECT_TRUE(call("session_status").starts_with("ok:{")) << "the first session is still there";

  EXPECT_EQ(call("stop_session"), "ok:null");
  EXPECT_EQ(call("session_status"), "ok:null");
  // Tested as soon as the command has answered, so stopping has to wait for the listener to close
  // and not merely request it.
  EXPECT_TRUE(port_free(port)) << "the stop shut the server down";
  names = events->wait_for("stopped");
  // Nothing may follow "stopped", and the check below adds that a requested stop reports no error.
  EXPECT_EQ(names.back(), "stopped");
  EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 0)
      << fmt::format("{}", fmt::join(events->texts(), "\n"));

  // The same port again at once, and a server that cannot bind it fails the start with its cause.
  ASSERT_TRUE(start(lan(port, false)).starts_with("ok:{"));
  EXPECT_EQ(call("stop_session"), "ok:null");
  {
    asio::io_context io;
    // Holds the port for the whole block, so the server inside the session cannot bind it.
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::any(), port});
    const std::string refused = start(lan(port, false));
    // The system's wording varies, so only the parts that matter are checked: the port and a colon
    // with the cause behind it.
    EXPECT_TRUE(refused.starts_with("err:") && refused.find(std::to_string(port)) != std::string::npos &&
                refused.find(": ") != std::string::npos)
        << refused;
    // A start that fails must leave the slot empty, or the next one would be refused as already
    // running.
    EXPECT_EQ(call("session_status"), "ok:null");
  }
}

TEST_F(SessionCommandsTest, ASessionThatEndsByItselfLeavesAnEmptySlot) {
  const std::uint16_t closed = unused_port();
  auto config = lan(0, false);
  // Replaces the LAN mode as a whole, so the port 0 passed above is not used.
  config.mode = session::ServerMode{.url = fmt::format("ws://127.0.0.1:{}/ws", closed)};
  // The start succeeds although nobody listens at the address: the connection is made later, and
  // its failure arrives as an event.
  ASSERT_TRUE(start(config).starts_with("ok:{"));
  EXPECT_EQ(events->wait_for("stopped"), (std::vector<std::string>{"error", "stopped"}));
  const auto texts = events->texts();
  ASSERT_EQ(texts.size(), 2u);
  // Compares only the beginning, up to the colon, because the system's own error text follows it.
  EXPECT_TRUE(texts[0].starts_with(
      fmt::format(R"({{"event":"error","message":"signaling connect ws://127.0.0.1:{}/ws: )", closed)))
      << texts[0];
  EXPECT_TRUE(slot_empty()) << "the forwarder took the ended session out";
  events->clear();
  ASSERT_TRUE(start(config).starts_with("ok:{")) << "and a new one may start";
  EXPECT_EQ(events->wait_for("stopped"), (std::vector<std::string>{"error", "stopped"}));
  EXPECT_TRUE(slot_empty());
}

TEST_F(SessionCommandsTest, AnInvitationRightAfterTheStartWaitsForTheRoom) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // A refusal passes on the receiver's own error text if there is one; without it the command
  // supplies a general message saying that the TV declined the invitation.
  const Case cases[] = {
      {R"({"ok":true,"name":"Кухня"})", "ok:null"},
      {R"({"ok":false,"error":"код не подходит"})", "err:код не подходит"},
      {R"({"ok":false})", "err:телевизор отклонил приглашение"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new receiver for each case, since its thread accepts a single connection and then ends.
    InvitedReceiver receiver(c.reply);
    ASSERT_TRUE(start(lan(unused_port(), false)).starts_with("ok:{"));
    json::Object args;
    args.set("receiver", to_value(session::receivers::Receiver{.id = "Кухня._lumora._tcp.local.",
                                                               .name = "Кухня",
                                                               .host = "127.0.0.1",
                                                               .port = receiver.port(),
                                                               .platform = "androidtv"}));
    args.set("code", "4821");
    // Sent directly after the start with no wait in between, so the command itself has to hold the
    // invitation back until the room is registered.
    EXPECT_EQ(call_with("invite_receiver", json::Value(std::move(args))), c.want);

    // The line carries the room that the session registered, which its status now shows.
    auto status = json::parse(call("session_status").substr(3));
    ASSERT_TRUE(status && status->as_object());
    const json::Value* room = status->as_object()->find("pair_code");
    ASSERT_TRUE(room && room->as_string()) << json::to_string(*status);
    auto line = json::parse(receiver.line());
    ASSERT_TRUE(line && line->as_object()) << receiver.line();
    // Comparing the JSON text checks the type along with the value, so a number in place of a
    // string would fail.
    EXPECT_EQ(json::to_string(*line->as_object()->find("room")), json::to_string(*room));
    EXPECT_EQ(json::to_string(*line->as_object()->find("code")), R"("4821")");
    EXPECT_EQ(json::to_string(*line->as_object()->find("tls")), "false");
    // Frees the slot, without which the next case's start would be refused.
    EXPECT_EQ(call("stop_session"), "ok:null");
  }
}

}  // namespace
}  // namespace lumora::desktop
