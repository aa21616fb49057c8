// Test host: the shell's real window and bridge around the fixture page, with a few commands that
// the page's script calls. Prints "REPORT <json>" for every report the page sends and
// "PROGRESS <json>" for every round of the late-answer page.
//
// LUMORA_HOST_PAGE names the page to open (index.html by default); LUMORA_LATE_ROUNDS,
// LUMORA_LATE_BASE_MS and LUMORA_LATE_SPREAD_MS give the late-answer page its plan.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lumora/core/log.hpp"
#include "lumora/desktop/app.hpp"
#include "lumora/desktop/config.hpp"
#include "lumora/desktop/shell.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::desktop {
const PageTable& fixture_page();
}

namespace asio = boost::asio;
using namespace lumora;
using namespace lumora::desktop;

namespace {

// Unset and empty both give the fallback. Otherwise strtoul takes the leading digits: "3000ms"
// gives 3000, while text without leading digits gives 0 and not the fallback.
std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

}  // namespace

int main() {
  log::init_from_env();
  // run_shell is called on this thread, so "late" can compare against this id to tell whether it
  // was resumed on the window's thread. Being static, it needs no capture in the handlers.
  static const std::thread::id main_thread = std::this_thread::get_id();
  static CommandRouter router;
  // The first dereference unwraps the result, the second reaches the argument itself, which is
  // sent back unchanged. A call without `value` is answered with the error from json::argument.
  router.add_inline("echo", [](const json::Object& args, const CallContext&) -> CommandResult {
    auto value = json::argument(args, "value", "echo");
    if (!value) return lumora::unexpected(value.error());
    return **value;
  });
  // The arguments are taken by value because the coroutine suspends at the timer: its frame needs
  // its own copy for reading `size` afterwards.
  router.add_task("late", [](json::Object args, CallContext) -> asio::awaitable<CommandResult> {
    auto ms = json::decode_argument<std::uint32_t>(args, "ms", "late");
    if (!ms) co_return lumora::unexpected(ms.error());
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
    co_await timer.async_wait(asio::use_awaitable);
    json::Object out;
    // Taken after the wait, so it tells which thread resumed the coroutine, not which one started
    // it.
    out.set("on_main_thread", std::this_thread::get_id() == main_thread);
    // An answer of the size and shape of a session's status: many keys, nested.
    if (const json::Value* size = args.find("size"); size && size->as_uint()) {
      // Reached only when the page passes an unsigned `size`; without one the answer holds nothing
      // but on_main_thread, which the plain bridge test compares exactly.
      json::Array items;
      for (std::uint64_t i = 0; i < *size->as_uint(); ++i) {
        json::Object item;
        item.set("index", i);
        item.set("name", "устройство " + std::to_string(i));
        item.set("urls", json::Array{json::Value("wss://10.77.0.1:8443/ws"), json::Value(nullptr)});
        items.push_back(json::Value(std::move(item)));
      }
      out.set("items", json::Value(std::move(items)));
    }
    co_return json::Value(std::move(out));
  });
  // Emits 0 to count - 1 without suspending in between, and answers only after the last one. The
  // first event that cannot be emitted ends the burst and becomes the command's error; a count of
  // 0 answers null with no events.
  router.add_task("burst", [](json::Object args, CallContext call) -> asio::awaitable<CommandResult> {
    auto count = json::decode_argument<std::uint32_t>(args, "count", "burst");
    if (!count) co_return lumora::unexpected(count.error());
    for (std::uint32_t i = 0; i < *count; ++i) {
      json::Object event;
      event.set("n", i);
      if (auto r = call.events->emit("session-event", json::Value(std::move(event))); !r) {
        co_return lumora::unexpected(r.error().to_string());
      }
    }
    co_return json::Value(nullptr);
  });
  router.add_inline("plan", [](const json::Object&, const CallContext&) -> CommandResult {
    json::Object plan;
    plan.set("rounds", env_number("LUMORA_LATE_ROUNDS", 20));
    plan.set("base_ms", env_number("LUMORA_LATE_BASE_MS", 10200));
    plan.set("spread_ms", env_number("LUMORA_LATE_SPREAD_MS", 1500));
    return json::Value(std::move(plan));
  });
  router.add_inline("progress", [](const json::Object& args, const CallContext&) -> CommandResult {
    std::printf("PROGRESS %s\n", json::to_string(json::Value(args)).c_str());
    // With stdout on a pipe the C library buffers in blocks, so without the flush the test would
    // not see the line while the host is running.
    std::fflush(stdout);
    return json::Value(nullptr);
  });
  router.add_inline("report", [](const json::Object& args, const CallContext&) -> CommandResult {
    auto results = json::argument(args, "results", "report");
    if (!results) return lumora::unexpected(results.error());
    // Prints the value of `results` alone, whereas "progress" prints its whole argument object.
    // The tests cut off the prefix by length, so the word and its one space must stay as they are.
    std::printf("REPORT %s\n", json::to_string(**results).c_str());
    std::fflush(stdout);
    return json::Value(nullptr);
  });

  static const PageServer page{PageAssets(fixture_page()), kPageOrigin, kContentSecurityPolicy, {}};
  ShellOptions options;
  options.page = &page;
  options.router = &router;
  // An empty LUMORA_HOST_PAGE counts as unset.
  static const std::string content = [] {
    const char* name = std::getenv("LUMORA_HOST_PAGE");
    return std::string(name && *name ? name : "index.html");
  }();
  options.window.content = content;
  if (auto r = run_shell(options); !r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    std::_Exit(kExitStartupFailure);
  }
  std::fflush(stdout);
  // _Exit runs no static destructors, so a command still running on another thread cannot find the
  // router or the page destroyed under it, and the exit does not wait for it. It need not flush
  // stdio either, hence the fflush before it.
  std::_Exit(0);
}
