/*
 * Registers four small commands on a router and checks what each call is answered with, on which
 * thread, and how often. Inline commands run inside dispatch on the calling thread, while tasks
 * are coroutines on a two-thread pool. Both answer through a Reply, which the fixture turns into a
 * future so that a test can block on it with a time limit. Events from tasks land in a shared
 * recorder, whose lock a test takes before it reads them.
 */
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lumora/desktop/router.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::desktop {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

class RouterEvents : public EventSink {
 public:
  // Tasks call this from pool threads while the test thread may be reading, so each append is made
  // under the lock.
  Result<> emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, json::to_string(payload));
    return {};
  }
  // Public together with events: a test that reads the list directly has to hold this lock itself.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router(pool.get_executor()) {
    router.add_inline("echo", [](const json::Object& args, const CallContext&) -> CommandResult {
      auto v = json::argument(args, "value", "echo");
      // A missing or malformed argument becomes the command's own error answer, worded by the
      // argument helper and passed on unchanged.
      if (!v) return lumora::unexpected(v.error());
      return **v;
    });
    router.add_inline("throws", [](const json::Object&, const CallContext&) -> CommandResult {
      throw std::runtime_error("boom");
    });
    // The coroutine takes its parameters by value because it suspends; references to the caller's
    // objects could dangle by the time it resumes.
    router.add_task("wait", [](json::Object args, CallContext call) -> asio::awaitable<CommandResult> {
      auto ms = json::decode_argument<std::uint32_t>(args, "ms", "wait");
      if (!ms) co_return lumora::unexpected(ms.error());
      // The timer runs on the coroutine's own executor, so the wait suspends the task and leaves
      // the pool thread free for others.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
      co_await t.async_wait(asio::use_awaitable);
      (void)call.events->emit("session-event", json::Value("waited"));
      // Answers after the event was emitted, so a test that holds the answer can expect the event
      // to be recorded already.
      co_return json::Value(*ms);
    });
    router.add_task("task_throws", [](json::Object, CallContext) -> asio::awaitable<CommandResult> {
      throw std::runtime_error("late boom");
      // Never reached, but the co_return is what makes this lambda a coroutine. Without it the
      // exception would leave the call itself and not the awaited task.
      co_return json::Value(nullptr);
    });
  }

  // Dispatches and waits (bounded) for the one answer.
  CommandResult call(std::string_view name, const json::Value& args, std::thread::id* answered_on = nullptr) {
    // Carries the answering thread's id along with the result, since that thread is known only
    // inside the callback.
    std::promise<std::pair<CommandResult, std::thread::id>> answer;
    auto future = answer.get_future();
    router.dispatch(name, args, context(), Reply([&](CommandResult r) {
                      answer.set_value({std::move(r), std::this_thread::get_id()});
                    }));
    if (future.wait_for(5s) != std::future_status::ready)
      return lumora::unexpected(std::string("<no answer>"));
    auto [result, thread] = future.get();
    if (answered_on) *answered_on = thread;
    return result;
  }

  CallContext context() { return CallContext{events, "main", "lumora://localhost"}; }

  static json::Value object(std::string_view text) { return *json::parse(text); }

  // Declared before router because members are initialized in declaration order and the router is
  // built from this pool's executor. Destruction runs the other way, so the router goes first.
  asio::thread_pool pool{2};
  std::shared_ptr<RouterEvents> events = std::make_shared<RouterEvents>();
  CommandRouter router;
};

TEST_F(RouterTest, AnswersAndErrors) {
  struct Case {
    std::string name;
    std::string args;
    std::string want;  // "ok:<json>" or "err:<text>"
  };
  // Null arguments behave like an empty object, while an array or a string is rejected before any
  // key is looked up. An empty name still yields a well-formed message, with two blanks where the
  // name would be. The two plugin names fail differently: one is refused for lack of permission,
  // the other is unknown.
  const Case cases[] = {
      {"echo", R"({"value":{"a":[1,2]}})", R"(ok:{"a":[1,2]})"},
      {"echo", "null",
       "err:invalid args `value` for command `echo`: command echo missing required key value"},
      {"echo", "{}", "err:invalid args `value` for command `echo`: command echo missing required key value"},
      {"echo", "[1]", "err:invalid args for command `echo`: expected an object"},
      {"echo", "\"value\"", "err:invalid args for command `echo`: expected an object"},
      {"nope", "{}", "err:command nope not found"},
      {"", "{}", "err:command  not found"},
      {"throws", "{}", "err:command throws failed: boom"},
      {"wait", R"({"ms":20})", "ok:20"},
      {"wait", R"({"ms":-1})",
       "err:invalid args `ms` for command `wait`: invalid value: integer `-1`, expected u32"},
      {"task_throws", "{}", "err:command task_throws failed: late boom"},
      // Shell operations go through the permission table; the bridge runs none of them.
      {"plugin:window|set_title", R"({"title":"x"})",
       "err:plugin:window|set_title not allowed: no permission for this window and origin"},
      {"plugin:event|listen", "{}", "err:command plugin:event|listen not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    CommandResult r = call(c.name, object(c.args));
    EXPECT_EQ(r ? "ok:" + json::to_string(*r) : "err:" + r.error(), c.want);
  }
}

TEST_F(RouterTest, InlineRunsOnTheCallersThreadTasksOnTheRuntime) {
  std::thread::id where;
  ASSERT_TRUE(call("echo", object(R"({"value":1})"), &where));
  // The equal ids show that dispatch ran the handler before returning, with no hop to the pool.
  EXPECT_EQ(where, std::this_thread::get_id());
  ASSERT_TRUE(call("wait", object(R"({"ms":1})"), &where));
  EXPECT_NE(where, std::this_thread::get_id());
  std::lock_guard lock(events->mutex);
  ASSERT_EQ(events->events.size(), 1u);
  // The payload is stored as JSON text, hence the quotes inside the string.
  EXPECT_EQ(events->events[0], (std::pair<std::string, std::string>{"session-event", "\"waited\""}));
}

TEST_F(RouterTest, OverlappingTasksEachGetTheirOwnAnswer) {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, std::string> answers;
  for (int i = 0; i < 20; ++i) {
    // The delays fall from 40 ms for i = 0 to 2 ms for i = 19, so later calls tend to finish first
    // and an answer handed out by order of arrival would land under the wrong index. The doubled
    // braces are literal braces to fmt.
    router.dispatch("wait", object(fmt::format(R"({{"ms":{}}})", (20 - i) * 2)), context(),
                    Reply([&, i](CommandResult r) {
                      std::lock_guard lock(m);
                      answers[i] = r ? json::to_string(*r) : r.error();
                      cv.notify_all();
                    }));
  }
  std::unique_lock lock(m);
  // The predicate is tested before the first wait, so answers that came in before this point are
  // not lost.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return answers.size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[i], std::to_string((20 - i) * 2));
}

TEST_F(RouterTest, EveryCallIsAnsweredExactlyOnce) {
  std::vector<std::string> seen;
  {
    Reply reply([&](CommandResult r) { seen.push_back(r ? json::to_string(*r) : r.error()); });
    // Both handles share one answered state: the first answer, 1, goes through, the second is
    // dropped, and the original handle reports itself answered although the copy was used.
    Reply copy = reply;
    copy(json::Value(1));
    reply(json::Value(2));
    EXPECT_TRUE(reply.answered());
  }
  {
    // When the last handle goes away unanswered, the caller still gets an error, so a command
    // cannot leave it waiting.
    Reply dropped([&](CommandResult r) { seen.push_back(r ? json::to_string(*r) : r.error()); });
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "command ended without an answer"}));

  // A name that is taken makes the registration return false, and the first handler stays in
  // place, as the echo call below shows.
  EXPECT_FALSE(router.add_inline("echo", [](const json::Object&, const CallContext&) -> CommandResult {
    return json::Value("second");
  }));
  EXPECT_EQ(json::to_string(*call("echo", object(R"({"value":"first"})"))), "\"first\"");
  EXPECT_TRUE(router.contains("wait"));
  EXPECT_FALSE(router.contains("plugin:event|listen"));
}

}  // namespace
}  // namespace lumora::desktop
