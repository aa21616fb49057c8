// The interface commands through the router, over scripted sessions and searches.

#include "lumora/desktop/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "lumora/core/async_channel.hpp"
#include "lumora/core/log.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::desktop {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's side: every event in order; emits can be made to fail.
class RecordingEvents : public EventSink {
 public:
  // A failed emit uses up one planned failure and stores nothing, so the list holds just what got
  // through. An event is kept as its name, a space and the JSON text, which the tests compare
  // whole.
  Result<> emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    if (fail_next_ > 0) {
      --fail_next_;
      return fail("the window is closed");
    }
    events_.push_back(std::string(event) + " " + json::to_string(payload));
    cv_.notify_all();
    return {};
  }
  // Sets the count rather than adding to it. Call it before sending the events that should fail,
  // since the forwarder emits concurrently with the test.
  void fail_next(int n) {
    std::lock_guard lock(mutex_);
    fail_next_ = n;
  }
  // Waits (bounded) for at least `n` events.
  std::vector<std::string> wait_for(std::size_t n) {
    // On a timeout this returns what has arrived, so the caller's comparison fails and shows the
    // difference instead of hanging. The list is never cleared: the result holds the events since
    // the test began, not just the last `n`.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  int fail_next_ = 0;
};

// A gate a scripted operation waits at until the test opens it.
class Gate {
 public:
  explicit Gate(asio::any_io_executor executor) : notify_(std::make_shared<Notify>(std::move(executor))) {}
  asio::awaitable<void> pass() { co_await notify_->wait(); }
  void open() { notify_->wake(); }

 private:
  std::shared_ptr<Notify> notify_;
};

// What the scripted sessions were asked to do, in order.
struct Journal {
  // Guards `calls`: sessions may append from the pool's threads while the test thread reads.
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  // Leaves the list empty, so the next check sees only the calls made after this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// Writes the requests it gets to the journal with its id in front, so "2 request_keyframe" shows
// which of two sessions was reached. The fixture fills the fields before the session is handed
// over; `journal` and `events` must be set, as they are used unchecked.
struct ScriptedSession final : CastSession {
  std::uint64_t id_;
  std::shared_ptr<Journal> journal;
  SharedChannel<session::SessionEvent> events;
  session::Status status_;
  // A well-behaved run task says "stopped" when told to stop; a late one does not.
  bool stops_in_time = true;
  // Null lets an invitation answer at once. It is copied from the fixture when the session is
  // made, so changing the fixture's gate affects only sessions started later.
  std::shared_ptr<Gate> invite_gate;

  std::uint64_t id() const override { return id_; }
  session::Status status() const override { return status_; }
  void request_keyframe() override { journal->add(fmt::format("{} request_keyframe", id_)); }
  void control(protocol::ControlPayload c) override {
    journal->add(fmt::format("{} control {}", id_, json::to_json(c)));
  }
  void connect_tv(tv::TvDevice d) override { journal->add(fmt::format("{} connect_tv {}", id_, d.id)); }
  void disconnect_tv() override { journal->add(fmt::format("{} disconnect_tv", id_)); }
  void tv_control(protocol::ControlPayload c) override {
    journal->add(fmt::format("{} tv_control {}", id_, json::to_json(c)));
  }
  Inviter inviter() const override {
    // The closure holds its own copies and no pointer to the session, so an invitation can run
    // after the slot's lock is released. The coroutine reads these captures from the closure,
    // which therefore has to outlive the awaitable.
    return [journal = journal, id = id_, gate = invite_gate](session::receivers::Receiver receiver,
                                                             std::string code) -> asio::awaitable<Result<>> {
      // Journaled before the gate, so a test can wait for this entry to know that the invitation
      // is under way.
      journal->add(fmt::format("{} invite {} [{}]", id, receiver.host, code));
      if (gate) co_await gate->pass();
      if (code == "0000") co_return fail("телевизор отклонил приглашение");
      if (code == "late") co_return fail(Error("timed out").context("телевизор 10.0.0.7:7000"));
      co_return Result<>{};
    };
  }
  asio::awaitable<void> stop() override {
    journal->add(fmt::format("{} stop", id_));
    if (stops_in_time) {
      // Stopped has to go in before the close, so that the forwarder reads it and the page hears
      // of the end. With stops_in_time false neither happens, the channel stays open and the test
      // ends it by hand.
      events->send(session::event::Stopped{});
      events->close();
    }
    co_return;
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() : router(pool.get_executor()) {
    services.app.monitors = [this]() -> Result<MonitorList> {
      std::lock_guard lock(mutex);
      if (monitors_fail) return fail("the window's event loop did not answer within 2s");
      return monitors;
    };
    services.app.resource_dir = [this]() -> Result<fs::path> { return resources.path(); };
    services.media_environment = [this]() -> Result<media::Environment> {
      // The failure has a cause under a context. The environment command is expected to return
      // just the context, "gstreamer init", whereas a failed start shows both parts.
      if (media_fails) return fail(Error("gst_init failed").context("gstreamer init"));
      media::Environment e;
      e.gstreamer_version = "GStreamer 1.22.0";
      return e;
    };
    services.forget_capture_choice = [this] { journal->add("forget_capture_choice"); };
    services.start_session =
        [this](session::SessionConfig config) -> asio::awaitable<Result<StartedSession>> {
      // Journaled before the gate and the failure, so a test can see the configuration as the
      // command amended it even when the start is held or fails.
      journal->add("start " + json::to_json(config));
      if (start_gate) co_await start_gate->pass();
      if (start_fails)
        co_return fail(Error("Address already in use (os error 98)").context("bind 0.0.0.0:8443"));
      // One channel with three holders: the session, which sends Stopped; the fixture's
      // `channels`, through which a test speaks for the session; and the receiving end given to
      // the command.
      auto channel = make_channel<session::SessionEvent>();
      auto s = std::make_unique<ScriptedSession>();
      // Counted after the failure check, so a failed start uses no number. gtest builds a new
      // fixture for each test, so the first session in a test is 1 and the next is 2.
      s->id_ = ++next_id;
      s->journal = journal;
      s->events = channel;
      s->status_.signaling = "starting";
      s->stops_in_time = next_stops_in_time;
      s->invite_gate = invite_gate;
      sessions[s->id_] = s.get();
      channels[s->id_] = channel;
      co_return StartedSession{std::move(s), lumora::Receiver<session::SessionEvent>(channel)};
    };
    services.discover_tvs =
        [this](std::chrono::milliseconds w) -> asio::awaitable<Result<std::vector<tv::TvDevice>>> {
      // The journal gets the window that reached the service, which shows the default and the cap
      // the command applied.
      journal->add(fmt::format("discover_tvs {}", w.count()));
      co_return std::vector<tv::TvDevice>{tv::TvDevice{.id = "uuid:a", .host = "10.0.0.5"}};
    };
    services.discover_receivers = [this](std::chrono::milliseconds w)
        -> asio::awaitable<Result<std::vector<session::receivers::Receiver>>> {
      journal->add(fmt::format("discover_receivers {}", w.count()));
      // A zero window is the scripted failure of this search; the TV search answers the same
      // window with its one device.
      if (w == 0ms) co_return fail(Error("no daemon").context("mDNS недоступен"));
      co_return std::vector<session::receivers::Receiver>{};
    };
    services.executor = pool.get_executor();
    install_commands(router, services, state);
  }

  // Forwarders of sessions left running end once their channels close.
  ~CommandsTest() override {
    for (auto& [id, channel] : channels) channel->close();
    // Waits for the work on the pool before the members it refers to are destroyed. A forwarder
    // still waiting on an open channel would keep join from returning, hence the closing first;
    // channels that a session has already closed are simply closed again.
    pool.join();
  }

  // Dispatches and waits (bounded) for the answer: "ok:<json>" or "err:<text>".
  std::future<std::string> start(std::string_view name, const json::Value& args) {
    // The reply owns the promise together with this function, so an answer that arrives after
    // `call` has given up still finds it alive.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    router.dispatch(name, args, CallContext{events, "main", "lumora://localhost"},
                    Reply([answer](CommandResult r) {
                      answer->set_value(r ? "ok:" + json::to_string(*r) : "err:" + r.error());
                    }));
    return future;
  }
  // `args` must be valid JSON, because the parse result is dereferenced unchecked. A command that
  // stays silent for 5s yields "<no answer>", which fails the caller's comparison and lets the run
  // go on.
  std::string call(std::string_view name, std::string_view args = "{}") {
    auto future = start(name, *json::parse(args));
    if (future.wait_for(5s) != std::future_status::ready) return "<no answer>";
    return future.get();
  }
  std::string call(std::string_view name, const json::Object& args) {
    auto future = start(name, json::Value(args));
    if (future.wait_for(5s) != std::future_status::ready) return "<no answer>";
    return future.get();
  }

  static json::Object config_args(const session::SessionConfig& config) {
    json::Object args;
    args.set("config", to_value(config));
    return args;
  }
  // The defaults capture screen 0 without a region, so a start with this configuration also needs
  // the monitor list; AFailedStartLeavesNothing relies on that. With no `static_dir` the folder is
  // null and may be filled in by the command.
  static session::SessionConfig lan(std::optional<std::string> static_dir = std::nullopt) {
    auto c = session::SessionConfig::defaults();
    c.mode = session::LanMode{.port = 8443, .tls = true, .static_dir = std::move(static_dir)};
    c.device_name = "desk";
    return c;
  }

  // Polls, because the forwarder empties the slot on its own time: seeing "stopped" among the
  // events does not yet prove that the slot is free.
  bool slot_empty() {
    return testing::wait_until([&] { return call("session_status") == "ok:null"; }, 5s);
  }

  // Declared ahead of `router`, whose initializer takes the pool's executor. As the first member
  // it is also destroyed last.
  asio::thread_pool pool{4};
  CommandServices services;
  AppState state;
  CommandRouter router;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  testing::TempDir resources;

  // Guards `monitors` and `monitors_fail`, which a command may read from another thread. The other
  // flags and the gates have no lock: tests change them only between the calls that read them.
  std::mutex mutex;
  // B begins at x 1920, where A ends, so a region's x tells the display it was taken from: 0 for
  // A, 1920 for B.
  MonitorList monitors{Monitor{"A", 0, 0, 1920, 1080, 1.0},
                       {Monitor{"A", 0, 0, 1920, 1080, 1.0}, Monitor{"B", 1920, 0, 2560, 1440, 2.0}}};
  bool monitors_fail = false;
  bool media_fails = false;
  bool start_fails = false;
  bool next_stops_in_time = true;
  std::shared_ptr<Gate> start_gate;
  std::shared_ptr<Gate> invite_gate;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, ScriptedSession*> sessions;
  // Keeps a channel after its session has left the slot, so a test can still send for an ended
  // session and the destructor can close them all.
  std::map<std::uint64_t, SharedChannel<session::SessionEvent>> channels;
};

TEST_F(CommandsTest, WithoutASession) {
  // Stopping, asking for a keyframe and disconnecting a TV have nothing to do without a session
  // and succeed with null. The commands that must deliver something report the missing session.
  const std::pair<std::string, std::string> cases[] = {
      {"session_status", "ok:null"},
      {"stop_session", "ok:null"},
      {"request_keyframe", "ok:null"},
      {"disconnect_tv", "ok:null"},
      {"send_control", "err:нет активной сессии"},
      {"tv_control", "err:нет активной сессии"},
      {"connect_tv", "err:нет активной сессии"},
      {"invite_receiver", "err:нет активной сессии"},
  };
  const std::string control = R"({"cmd":"volume-up","requestId":"1b4e28ba-2fa1-4d3b-a3f5-ef19e8b2c1a0"})";
  // One object holds the keys that the commands in the table read, so parsing succeeds and the
  // answer comes from the empty slot. Keys a command does not read are ignored.
  const std::string args =
      R"({"control":)" + control + R"(,"device":{"id":"tv","host":"10.0.0.5","paired":false},)" +
      R"("receiver":{"id":"K._lumora._tcp.local.","name":"K","host":"10.0.0.7","port":7000},)" +
      R"("code":"1234"})";
  for (const auto& [command, want] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, args), want);
  }
  EXPECT_TRUE(journal->take().empty());
  EXPECT_TRUE(events->events().empty());
}

TEST_F(CommandsTest, ArgumentErrorsComeBeforeTheBody) {
  // Command, arguments, and the start of the expected error. No session is active, so send_control
  // with good arguments would answer "нет активной сессии"; getting the argument error instead
  // shows that parsing comes first. The port 70000 fails because a u16 ends at 65535.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"start_session", "{}",
       "invalid args `config` for command `start_session`: command start_session missing required key "
       "config"},
      {"start_session", R"({"config":{"mode":{"mode":"lan"}}})",
       "invalid args `config` for command `start_session`: "},
      {"send_control", R"({"control":{"cmd":"louder","requestId":"1b4e28ba-2fa1-4d3b-a3f5-ef19e8b2c1a0"}})",
       "invalid args `control` for command `send_control`: unknown variant `louder`"},
      {"tv_control", "{}",
       "invalid args `control` for command `tv_control`: command tv_control missing required key control"},
      {"connect_tv", R"({"device":{"id":"tv","host":"h"}})",
       "invalid args `device` for command `connect_tv`: missing field `paired`"},
      {"connect_tv", R"({"device":{"id":"tv","host":"h","port":70000,"paired":false}})",
       "invalid args `device` for command `connect_tv`: invalid value: integer `70000`, expected u16"},
      {"invite_receiver", R"({"receiver":{"id":"a","name":"a","host":"h"},"code":"1"})",
       "invalid args `receiver` for command `invite_receiver`: missing field `port`"},
      {"invite_receiver", R"({"receiver":{"id":"a","name":"a","host":"h","port":1}})",
       "invalid args `code` for command `invite_receiver`: command invite_receiver missing required key "
       "code"},
      {"platform_choice", R"({"video":{"kind":"screen","display":0,"region":null}})",
       "invalid args `audio` for command `platform_choice`: command platform_choice missing required key "
       "audio"},
      {"exclude_self_from_capture", "{}",
       "invalid args `exclude` for command `exclude_self_from_capture`: command exclude_self_from_capture "
       "missing required key exclude"},
      {"exclude_self_from_capture", R"({"exclude":"yes"})",
       "invalid args `exclude` for command `exclude_self_from_capture`: invalid type: string \"yes\", "
       "expected a "
       "boolean"},
      {"discover_tvs", R"({"timeoutMs":-1})",
       "invalid args `timeoutMs` for command `discover_tvs`: invalid value: integer `-1`, expected u64"},
      {"discover_tvs", R"({"timeoutMs":2.5})",
       "invalid args `timeoutMs` for command `discover_tvs`: invalid type: floating point `2.5`, expected "
       "u64"},
      {"discover_receivers", R"({"timeoutMs":"3000"})",
       "invalid args `timeoutMs` for command `discover_receivers`: invalid type: string \"3000\", expected "
       "u64"},
      {"discover_receivers", R"({"timeoutMs":1e300})",
       "invalid args `timeoutMs` for command `discover_receivers`: invalid type: floating point"},
  };
  for (const auto& [command, args, want] : cases) {
    SCOPED_TRACE(command + " " + args);
    std::string got = call(command, args);
    // Only the start is compared: two of the expected texts, for the incomplete LAN mode and for
    // 1e300, stop early and leave the rest of the message open.
    EXPECT_TRUE(got.starts_with("err:" + want)) << got;
  }
  EXPECT_TRUE(journal->take().empty()) << "no body ran";
  // With a proper boolean the command gets past parsing and answers false for either value.
  EXPECT_EQ(call("exclude_self_from_capture", R"({"exclude":true})"), "ok:false");
  EXPECT_EQ(call("exclude_self_from_capture", R"({"exclude":false})"), "ok:false");
}

TEST_F(CommandsTest, SearchWindows) {
  // Arguments and the window in milliseconds that must reach the search. A missing or null value
  // means 3000, zero is kept, and 2000.0 passes as a whole number while 2.5 is refused in the test
  // above. Values over 60000 are cut to it, and that includes the largest u64, which would turn
  // negative if it were converted to a signed count before the cut.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "3000"},
      {R"({"timeoutMs":null})", "3000"},
      {R"({"timeoutMs":0})", "0"},
      {R"({"timeoutMs":1500})", "1500"},
      {R"({"timeoutMs":2000.0})", "2000"},
      {R"({"timeoutMs":60000})", "60000"},
      {R"({"timeoutMs":60001})", "60000"},
      {R"({"timeoutMs":18446744073709551615})", "60000"},
  };
  for (const auto& [args, ms] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("discover_tvs", args), R"(ok:[{"id":"uuid:a","host":"10.0.0.5","paired":false}])");
    std::string receivers = call("discover_receivers", args);
    // The zero window triggers the scripted failure, and the command puts the context before the
    // cause.
    EXPECT_EQ(receivers, ms == "0" ? "err:mDNS недоступен: no daemon" : "ok:[]");
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"discover_tvs " + ms, "discover_receivers " + ms}));
  }
}

TEST_F(CommandsTest, StartPassStop) {
  // No receiver page yet: a LAN configuration keeps its null folder; the region is display 1's.
  auto config = lan();
  config.stream.video = media::CaptureSource::Screen{.display = 1};
  std::string started = call("start_session", config_args(config));
  ASSERT_TRUE(started.starts_with(R"(ok:{"signaling":"starting")")) << started;
  // The region is monitor B's position and size, {1920, 0, 2560, 1440}; nothing else in the
  // configuration may change, since the whole JSON text is compared.
  auto want = config;
  want.stream.video =
      media::CaptureSource::Screen{.display = 1, .region = media::Region{1920, 0, 2560, 1440}};
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"start " + json::to_json(want)}));

  // Refused without reaching the service: the journal checked below begins with "1 control" and
  // holds no second "start".
  EXPECT_EQ(call("start_session", config_args(lan())), "err:сессия уже запущена");
  // The journal holds the control as json::to_json writes it, so this text must have the same keys
  // in the same order.
  const std::string control = R"({"cmd":"mute","requestId":"1b4e28ba-2fa1-4d3b-a3f5-ef19e8b2c1a0"})";
  EXPECT_EQ(call("send_control", R"({"control":)" + control + "}"), "ok:null");
  EXPECT_EQ(call("request_keyframe"), "ok:null");
  EXPECT_EQ(call("connect_tv", R"({"device":{"id":"tv-1","host":"10.0.0.5","paired":true}})"), "ok:null");
  EXPECT_EQ(call("tv_control", R"({"control":)" + control + "}"), "ok:null");
  EXPECT_EQ(call("disconnect_tv"), "ok:null");
  EXPECT_TRUE(call("session_status").starts_with(R"(ok:{"signaling":"starting")"));
  EXPECT_EQ(journal->take(),
            (std::vector<std::string>{"1 control " + control, "1 request_keyframe", "1 connect_tv tv-1",
                                      "1 tv_control " + control, "1 disconnect_tv"}));

  EXPECT_EQ(call("stop_session"), "ok:null");
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"1 stop"}));
  EXPECT_EQ(call("session_status"), "ok:null");
  // The slot is empty by now, yet the forwarder still delivers the session's last event. It does
  // so on its own time, hence the wait.
  EXPECT_EQ(events->wait_for(1),
            (std::vector<std::string>{R"(session-event {"event":"stopped","session_id":1})"}));
  // The forwarder finds the slot empty and stops nothing more.
  EXPECT_EQ(call("stop_session"), "ok:null");
  EXPECT_TRUE(journal->take().empty());
}

TEST_F(CommandsTest, ReceiverPageFolderAndRegionAmendments) {
  // With this page present a LAN configuration that names no folder gets its path; StartPassStop
  // runs without the page and keeps null.
  fs::create_directories(resources.path() / "receiver-web");
  std::ofstream(resources.path() / "receiver-web" / "index.html") << "<!doctype html>";
  const std::string page = (resources.path() / "receiver-web").string();

  struct Case {
    std::string name;
    session::SessionConfig config;
    session::SessionConfig want;
  };
  auto region = media::Region{5, 6, 7, 8};
  auto with_video = [](session::SessionConfig c, media::CaptureSource v) {
    c.stream.video = std::move(v);
    return c;
  };
  auto server = lan();
  server.mode = session::ServerMode{.url = "wss://example.test/ws"};
  // The configuration sent and the one the service must receive. The folder and the region are
  // amended independently: "region kept" leaves its region alone but still gets the page. A folder
  // of its own, a test source and server mode pass unchanged, and display 7, which is not in the
  // monitor list, stays without a region.
  const Case cases[] = {
      {"lan without folder", lan(),
       with_video(lan(page),
                  media::CaptureSource::Screen{.display = 0, .region = media::Region{0, 0, 1920, 1080}})},
      {"lan with its own folder", with_video(lan("/srv/page"), media::CaptureSource::Test{}),
       with_video(lan("/srv/page"), media::CaptureSource::Test{})},
      {"server mode", with_video(server, media::CaptureSource::Screen{.display = 7}),
       with_video(server, media::CaptureSource::Screen{.display = 7})},
      {"region kept", with_video(lan(), media::CaptureSource::Screen{.display = 1, .region = region}),
       with_video(lan(page), media::CaptureSource::Screen{.display = 1, .region = region})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(call("start_session", config_args(c.config)).starts_with("ok:"));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"start " + json::to_json(c.want)}));
    EXPECT_EQ(call("stop_session"), "ok:null");
    // Drops this case's "stop" entry, so the next case finds only its own "start".
    journal->take();
  }
}

TEST_F(CommandsTest, AFailedStartLeavesNothing) {
  start_fails = true;
  // The service's error comes back as context, colon, cause.
  EXPECT_EQ(call("start_session", config_args(lan())),
            "err:bind 0.0.0.0:8443: Address already in use (os error 98)");
  EXPECT_EQ(call("session_status"), "ok:null");
  start_fails = false;
  // The service journaled its "start" before failing; dropping the entry lets the next check prove
  // that the service is not reached at all.
  journal->take();
  // A screen without its region would be captured across every monitor: no session starts.
  {
    std::lock_guard lock(mutex);
    monitors_fail = true;
  }
  EXPECT_EQ(
      call("start_session", config_args(lan())),
      "err:не удалось получить список мониторов: the window's event loop did not answer within 2s");
  EXPECT_TRUE(journal->take().empty());
  EXPECT_EQ(call("session_status"), "ok:null");
  {
    std::lock_guard lock(mutex);
    monitors_fail = false;
  }
  // Neither failure left the slot taken or a lock held, so an ordinary start goes through.
  EXPECT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  EXPECT_TRUE(events->events().empty());
}

// The lists and the environment wait on external programs, the device monitor or the media
// framework: the calling thread (the window's) gets them answered later, from a worker, with the
// same answers; an inline command answers meanwhile.
TEST_F(CommandsTest, SlowCommandsAnswerLaterFromAWorker) {
  // The held commands wait on one shared future, so a single set_value lets them all go. The 10s
  // limit in `hold` frees the workers even if the release never comes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex seen_mutex;
  std::set<std::thread::id> threads;
  auto hold = [&] {
    {
      std::lock_guard lock(seen_mutex);
      threads.insert(std::this_thread::get_id());
    }
    released.wait_for(10s);
  };
  CommandServices slow = services;
  // `inner` keeps a copy of the fixture's function, because the member it came from is being
  // replaced in `slow`.
  slow.media_environment = [&, inner = services.media_environment] {
    hold();
    return inner();
  };
  slow.list_windows = [&] {
    hold();
    return std::vector<media::window::WindowInfo>{{.handle = 7, .title = "Терминал", .app = "xterm"}};
  };
  slow.list_audio_sources = [&]() -> Result<std::vector<media::capture::AudioDevice>> {
    hold();
    return fail(Error("no sound server").context("device monitor"));
  };
  slow.list_audio_apps = [&] {
    hold();
    return std::vector<media::appaudio::AudioApp>{};
  };
  CommandRouter other(pool.get_executor());
  // The lambdas in `slow` refer to this test's locals. The answers are therefore collected below
  // before the test ends.
  install_commands(other, slow, AppState{});

  const std::string names[] = {"environment", "list_windows", "list_audio_sources", "list_audio_apps"};
  std::vector<std::future<std::string>> answers;
  const auto dispatched = std::chrono::steady_clock::now();
  for (const auto& name : names) {
    auto answer = std::make_shared<std::promise<std::string>>();
    answers.push_back(answer->get_future());
    other.dispatch(name, json::Value(json::Object{}), CallContext{events, "main", "lumora://localhost"},
                   Reply([answer](CommandResult r) {
                     answer->set_value(r ? "ok:" + json::to_string(*r) : "err:" + r.error());
                   }));
  }
  // A command run on the calling thread would block here until the 10s limit in `hold`, since the
  // release comes later; 1s separates the two cases clearly.
  EXPECT_LT(std::chrono::steady_clock::now() - dispatched, 1s) << "a dispatch waited for its command";
  std::promise<std::string> displays;
  other.dispatch("list_displays", json::Value(json::Object{}), CallContext{events, "main", ""},
                 Reply([&](CommandResult r) { displays.set_value(r ? "ok" : r.error()); }));
  // Four commands are held and the pool has four threads, so this answer cannot count on a free
  // pool thread.
  EXPECT_EQ(displays.get_future().get(), "ok");
  // A zero wait only polls: it shows that the four are still held at the moment list_displays has
  // answered.
  for (auto& answer : answers) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

  release.set_value();
  std::vector<std::string> got;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    got.push_back(answer.get());
  }
  EXPECT_TRUE(got[0].starts_with(R"(ok:{"media":{"gstreamer_version":"GStreamer 1.22.0")")) << got[0];
  EXPECT_EQ(got[1],
            "ok:[" +
                json::to_json(media::window::WindowInfo{.handle = 7, .title = "Терминал", .app = "xterm"}) +
                "]");
  EXPECT_EQ(got[2], "err:device monitor: no sound server");
  EXPECT_EQ(got[3], "ok:[]");
  std::lock_guard lock(seen_mutex);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST_F(CommandsTest, ASessionThatEndsByItselfLeavesTheSlot) {
  ASSERT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  journal->take();
  // The start filled `channels` on its way to the answer, and the answer's future orders that
  // write before this read, so no lock is needed.
  channels[1]->send(session::event::Signaling{"closed"});
  channels[1]->send(session::event::Error{"сигналинг закрыт"});
  channels[1]->send(session::event::Stopped{});
  EXPECT_EQ(events->wait_for(3),
            (std::vector<std::string>{
                R"(session-event {"event":"signaling","state":"closed","session_id":1})",
                R"(session-event {"event":"error","message":"сигналинг закрыт","session_id":1})",
                R"(session-event {"event":"stopped","session_id":1})"}));
  EXPECT_TRUE(slot_empty());
  // The forwarder calls stop once even though the session ended by itself.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"1 stop"}));
  EXPECT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
}

// A receiver that reports back to back: of each statistics kind the page gets the first at once,
// then at most one per tick with the latest values; every other event passes in order, and the
// values still held go before "stopped".
TEST_F(CommandsTest, StatisticsReachThePageAtMostOncePerTickLatestWinning) {
  ASSERT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  // The frame rate serves as a serial number, so an event on the page tells which report it came
  // from.
  auto tv_stats = [](int n) {
    return session::event::TvStats{protocol::StatsPayload{.fps = static_cast<double>(n), .decoder = "hw"}};
  };
  auto shown = [](int n) {
    return fmt::format(R"(session-event {{"event":"tv-stats","stats":{},"session_id":1}})",
                       json::to_json(protocol::StatsPayload{.fps = static_cast<double>(n), .decoder = "hw"}));
  };
  const auto began = std::chrono::steady_clock::now();
  // Sent as fast as the loop runs, with the error after report 25,000, so most reports are
  // overtaken by newer ones before a tick lets one out.
  constexpr int kFlood = 50'000;
  for (int i = 1; i <= kFlood; ++i) {
    channels[1]->send(tv_stats(i));
    if (i == kFlood / 2) channels[1]->send(session::event::Error{"посередине"});
  }
  // The first at once; then, while the flood is still being sent (a slow build takes longer than a
  // tick for it), at most one a tick; the error in its place; the flood's last values last.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto e = events->events();
        return !e.empty() && e.back() == shown(kFlood);
      },
      10s));
  const auto took = std::chrono::steady_clock::now() - began;
  auto got = events->events();
  // The first report, the error and the last report are the least there can be; the check also
  // protects the indexing below.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], shown(1));
  EXPECT_EQ(
      std::count(got.begin(), got.end(),
                 std::string(R"(session-event {"event":"error","message":"посередине","session_id":1})")),
      1);
  // Allows the first report and the error, one report for each full second, and one to spare. If
  // it took 1.02s, took / 1s is 1 in whole numbers and the limit is 4, while the usual count is 3.
  EXPECT_LE(got.size(), 2 + static_cast<std::size_t>(took / 1s) + 1)
      << "more than one statistics event a tick";
  EXPECT_EQ(got.back(), shown(kFlood));
  // The last report has to wait for a tick after the first one. The limit lies a little under 1s
  // to leave room for timing differences.
  EXPECT_GE(took, 900ms);

  // Within a tick: held, and let out before the end.
  const std::size_t before = got.size();
  channels[1]->send(tv_stats(7));
  channels[1]->send(tv_stats(8));
  channels[1]->send(session::event::Stopped{});
  EXPECT_TRUE(testing::wait_until(
      [&] { return events->events().back() == R"(session-event {"event":"stopped","session_id":1})"; }, 5s));
  got = events->events();
  // At least 8 and "stopped" are added; 7 comes on top only if it went out at once. From 3 events
  // the total becomes 5 or 6, and 8 is next to last either way.
  ASSERT_GE(got.size(), before + 2);
  EXPECT_LE(got.size(), before + 3) << "7 goes at once only when a tick has passed already";
  EXPECT_EQ(got[got.size() - 2], shown(8));
  EXPECT_TRUE(slot_empty());
}

TEST_F(CommandsTest, AClosedEventChannelLeavesTheSlotToo) {
  ASSERT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  journal->take();
  // The channel ends with no Stopped in it. The forwarder still empties the slot and calls stop,
  // whose own Stopped goes into a closed channel, so the page must see no event at all.
  channels[1]->close();
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"1 stop"}));
  EXPECT_TRUE(events->events().empty());
}

TEST_F(CommandsTest, AFailedEmitIsLoggedAndTheNextEventStillGoes) {
  log::Capture logs;
  ASSERT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  // Set before the first send, because the forwarder may emit as soon as an event is in the
  // channel.
  events->fail_next(1);
  channels[1]->send(session::event::Signaling{"connected"});
  channels[1]->send(session::event::ConnectionState{"connected"});
  // The event whose emit failed is not repeated: the first one to arrive is already the next.
  EXPECT_EQ(events->wait_for(1),
            (std::vector<std::string>{
                R"(session-event {"event":"connection-state","state":"connected","session_id":1})"}));
  EXPECT_TRUE(testing::wait_until(
      [&] { return logs.contains("WARN lumora_desktop_lib: emit error=\"the window is closed\""); }, 5s))
      << logs.text();
}

TEST_F(CommandsTest, ALateForwarderLeavesTheNewerSessionAlone) {
  next_stops_in_time = false;  // its run task outlives the stop's wait
  ASSERT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  // The stop answers although no Stopped event came. The first session's channel is still open, so
  // its forwarder goes on reading while the next session takes the slot.
  EXPECT_EQ(call("stop_session"), "ok:null");
  next_stops_in_time = true;
  ASSERT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  journal->take();

  // The first session's run task finally ends.
  channels[1]->send(session::event::Stopped{});
  channels[1]->close();
  EXPECT_EQ(events->wait_for(1),
            (std::vector<std::string>{R"(session-event {"event":"stopped","session_id":1})"}));
  EXPECT_EQ(call("request_keyframe"), "ok:null");
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"2 request_keyframe"}))
      << "the newer session is still in the slot and was not stopped";
}

TEST_F(CommandsTest, CallsQueueForTheLockInOrder) {
  start_gate = std::make_shared<Gate>(pool.get_executor());
  auto started = start("start_session", json::Value(config_args(lan())));
  // The journal entry shows that the start has reached the service, and zero waiting shows that it
  // holds the lock rather than queues for it.
  ASSERT_TRUE(testing::wait_until([&] { return state.slot->waiting() == 0 && journal->size() > 0; }, 5s));
  auto stopped = start("stop_session", json::Value(json::Object{}));
  // Each call is seen in the queue before the next is sent; without these waits the order of the
  // stop and the status would be left to chance.
  ASSERT_TRUE(testing::wait_until([&] { return state.slot->waiting() == 1; }, 5s));
  auto status = start("session_status", json::Value(json::Object{}));
  ASSERT_TRUE(testing::wait_until([&] { return state.slot->waiting() == 2; }, 5s));
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "the stop waits for the start";
  start_gate->open();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(started.get().starts_with("ok:"));
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), "ok:null");
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  // Had the status overtaken the stop, it would have answered with the new session's status
  // instead of null.
  EXPECT_EQ(status.get(), "ok:null") << "served after the stop that asked before it";
  auto calls = journal->take();
  // calls[0] is the start with its configuration; the stop has to follow it, not precede it.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "1 stop") << "the stop ended the session that the start had just made";
}

TEST_F(CommandsTest, AnInvitationRunsOutsideTheLock) {
  invite_gate = std::make_shared<Gate>(pool.get_executor());
  ASSERT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  journal->take();
  const std::string receiver = R"({"id":"K._lumora._tcp.local.","name":"K","host":"10.0.0.7","port":7000})";
  auto invited =
      start("invite_receiver", *json::parse(R"({"receiver":)" + receiver + R"(,"code":" 12 34 "})"));
  // From here the invitation is held at the gate, so a status call that answers shows that the
  // slot's lock is not held meanwhile.
  ASSERT_TRUE(testing::wait_until([&] { return journal->size() > 0; }, 5s));
  EXPECT_TRUE(call("session_status").starts_with("ok:{")) << "the slot is free while the receiver answers";
  invite_gate->open();
  ASSERT_EQ(invited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(invited.get(), "ok:null");
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"1 invite 10.0.0.7 [ 12 34 ]"}))
      << "the code untrimmed";

  // The running session holds its own copy of the gate, so the change needs a new session to take
  // effect.
  invite_gate = nullptr;
  EXPECT_EQ(call("stop_session"), "ok:null");
  ASSERT_TRUE(call("start_session", config_args(lan())).starts_with("ok:"));
  EXPECT_EQ(call("invite_receiver", R"({"receiver":)" + receiver + R"(,"code":"0000"})"),
            "err:телевизор отклонил приглашение");
  EXPECT_EQ(call("invite_receiver", R"({"receiver":)" + receiver + R"(,"code":"late"})"),
            "err:телевизор 10.0.0.7:7000: timed out");
}

TEST_F(CommandsTest, EnvironmentAndDisplays) {
  fs::create_directories(resources.path() / "receiver-web");
  std::ofstream(resources.path() / "receiver-web" / "index.html") << "<!doctype html>";
  const std::string page = (resources.path() / "receiver-web").string();
  std::string env = call("environment");
  ASSERT_TRUE(env.starts_with(R"(ok:{"media":{"gstreamer_version":"GStreamer 1.22.0")")) << env;
  // Only the mode is amended in the reported default. Unlike in a start, the screen's region is
  // not filled in, and the text comparison would show it if it were.
  auto defaults = session::SessionConfig::defaults();
  defaults.mode = session::LanMode{.port = 8443, .tls = true, .static_dir = page};
  // The two ends of the answer are checked; what lies between the media part and default_config is
  // left open.
  EXPECT_TRUE(env.ends_with(R"(,"default_config":)" + json::to_json(defaults) + R"(,"receiver_web_dir":)" +
                            json::to_string(json::Value(page)) + "}"))
      << env;

  media_fails = true;
  // Only the context is returned here; the cause "gst_init failed" is not shown.
  EXPECT_EQ(call("environment"), "err:gstreamer init");

  EXPECT_EQ(
      call("list_displays"),
      R"(ok:[{"index":0,"name":"A","x":0,"y":0,"width":1920,"height":1080,"scale":1.0,"primary":true},)"
      R"({"index":1,"name":"B","x":1920,"y":0,"width":2560,"height":1440,"scale":2.0,"primary":false}])");
  {
    std::lock_guard lock(mutex);
    // No monitors is an ordinary answer, an empty list, unlike a failed query, which is an error.
    monitors = MonitorList{};
  }
  EXPECT_EQ(call("list_displays"), "ok:[]");
  services.app.monitors = [] { return Result<MonitorList>(fail(Error("no screen").context("no display"))); };
  // A second router is installed so that list_displays runs over the failing monitor query. Its
  // reply adds no "ok:" or "err:", so the bare text is compared.
  CommandRouter other(pool.get_executor());
  install_commands(other, services, AppState{});
  std::promise<std::string> answer;
  other.dispatch("list_displays", json::Value(json::Object{}), CallContext{events, "main", ""},
                 Reply([&](CommandResult r) { answer.set_value(r ? json::to_string(*r) : r.error()); }));
  EXPECT_EQ(answer.get_future().get(), "no display");

  EXPECT_EQ(call("forget_capture_choice"), "ok:null");
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"forget_capture_choice"}));
  // Test sources need no capture device, and only the two methods at the end of the answer are
  // checked.
  std::string choice = call("platform_choice", R"({"video":{"kind":"test"},"audio":{"kind":"test"}})");
  EXPECT_NE(choice.find(R"("video":{"method":"test"},"audio":{"method":"test"}})"), std::string::npos)
      << choice;
}

}  // namespace
}  // namespace lumora::desktop
