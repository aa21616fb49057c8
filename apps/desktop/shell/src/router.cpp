/*
 * Takes a named call from the page to its handler and sees that it gets one answer. dispatch turns
 * away shell operations, unknown names and arguments that are not an object, then runs an inline
 * handler on the spot or starts a task on the executor. Both kinds report through a Reply, whose
 * copies share one state, and an exception from a handler becomes an error answer.
 */
#include "lumora/desktop/router.hpp"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <exception>

#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/desktop/permissions.hpp"

namespace lumora::desktop {

namespace {
constexpr std::string_view kRouterTarget = "lumora_desktop_lib::router";
}

// Shared by the copies of a Reply. When the last copy goes unanswered, the destructor answers with
// an error, so the page is not left waiting. The sink must therefore be callable and must not
// throw there, as that would end the process.
struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(CommandResult result) {
    // The exchange lets exactly one caller through, even when two threads answer together; later
    // answers are dropped.
    if (answered.exchange(true)) return;
    sink(std::move(result));
  }
  ~State() {
    if (!answered.load()) sink(lumora::unexpected(std::string("command ended without an answer")));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::operator()(CommandResult result) const { state_->answer(std::move(result)); }

bool Reply::answered() const { return state_->answered.load(); }

std::string command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

std::string operation_refused(std::string_view name) {
  return fmt::format("{} not allowed: no permission for this window and origin", name);
}

CommandRouter::CommandRouter() : CommandRouter(runtime::executor()) {}

CommandRouter::CommandRouter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

// A name already taken, by either kind of handler, keeps its first handler and the result is
// false.
bool CommandRouter::add_inline(std::string name, InlineHandler handler) {
  return commands_.emplace(std::move(name), Entry{std::move(handler), {}}).second;
}

bool CommandRouter::add_task(std::string name, TaskHandler handler) {
  return commands_.emplace(std::move(name), Entry{{}, std::move(handler)}).second;
}

bool CommandRouter::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

void CommandRouter::dispatch(std::string_view name, const json::Value& args, CallContext call,
                             Reply reply) const {
  if (is_shell_operation(name)) {
    // The page uses no built-in shell operation through the bridge (it listens to events in the
    // page itself), so even a permitted one has nothing to run.
    if (!permission_allowed(name, call.window_label, call.origin)) {
      reply(lumora::unexpected(operation_refused(name)));
    } else {
      reply(lumora::unexpected(command_not_found(name)));
    }
    return;
  }
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    reply(lumora::unexpected(command_not_found(name)));
    return;
  }
  json::Object object;
  if (const auto* o = args.as_object()) {
    object = *o;
  } else if (!args.is_null()) {
    reply(lumora::unexpected(fmt::format("invalid args for command `{}`: expected an object", name)));
    return;
  }

  const Entry& entry = it->second;
  if (entry.inline_handler) {
    try {
      reply(entry.inline_handler(object, call));
    } catch (const std::exception& e) {
      LUMORA_ERROR(kRouterTarget, "command failed", {"command", name}, {"error", e.what()});
      reply(lumora::unexpected(fmt::format("command {} failed: {}", name, e.what())));
    }
    return;
  }
  // The task can outlive the call, so the completion handler holds its own copy of the name
  // instead of the view.
  std::string command(name);
  boost::asio::co_spawn(
      executor_, entry.task_handler(std::move(object), std::move(call)),
      [reply, command](std::exception_ptr error, CommandResult result) {
        // When error is set, result is only a default value and must not be sent.
        if (!error) {
          reply(std::move(result));
          return;
        }
        std::string what = "unknown error";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        LUMORA_ERROR(kRouterTarget, "command failed", {"command", command}, {"error", what});
        reply(lumora::unexpected(fmt::format("command {} failed: {}", command, what)));
      });
}

}  // namespace lumora::desktop
