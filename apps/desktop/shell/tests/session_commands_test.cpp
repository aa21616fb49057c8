// The commands over the real session runtime, the real TV search and a real receiver, inside the
// private network namespace of scripts/in-netns (lo with multicast, and a veth pair 10.77.0.1/2).

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <regex>

#include "fake_tv.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/desktop/commands.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::desktop {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

class PageEvents : public EventSink {
 public:
  Result<> emit(std::string_view, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    const json::Value* tag = payload.as_object() ? payload.as_object()->find("event") : nullptr;
    names_.push_back(tag && tag->as_string() ? *tag->as_string() : "?");
    cv_.notify_all();
    return {};
  }
  // Waits (bounded) until an event of this name has come; every name so far.
  std::vector<std::string> wait_for(const std::string& name, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return std::find(names_.begin(), names_.end(), name) != names_.end(); });
    return names_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    names_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() {
    const char* in_netns = std::getenv("LUMORA_IN_NETNS");
    EXPECT_TRUE(in_netns && std::string(in_netns) == "1") << "run this test through scripts/in-netns";
    services.app.monitors = []() -> Result<MonitorList> {
      return MonitorList{std::nullopt, {Monitor{"X", 0, 0, 640, 360, 1.0}}};
    };
    services.app.resource_dir = [this]() -> Result<std::filesystem::path> { return home.path(); };
    services.app.dev_receiver_web.clear();
    install_commands(router, services, state);
  }

  std::string call_with(std::string_view name, const json::Value& args,
                        std::chrono::milliseconds limit = 20s) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    router.dispatch(name, args, CallContext{events, "main", "lumora://localhost"},
                    Reply([answer](CommandResult r) {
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
    args.set("config", to_value(config));
    return call_with("start_session", json::Value(std::move(args)));
  }

  static session::SessionConfig lan(std::uint16_t port, bool tls) {
    auto c = session::SessionConfig::defaults();
    c.mode = session::LanMode{.port = port, .tls = tls};
    c.stream.video = media::CaptureSource::Test{};
    c.device_name = "desk";
    return c;
  }

  bool slot_empty() {
    return testing::wait_until([&] { return call("session_status") == "ok:null"; }, 10s);
  }

  testing::TempDir home;
  CommandServices services = CommandServices::real();
  AppState state;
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
  EXPECT_FALSE(tv.events("search", "ssdp").empty());
}

}  // namespace
}  // namespace lumora::desktop
