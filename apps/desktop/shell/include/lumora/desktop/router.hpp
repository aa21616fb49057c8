#pragma once
// The page's named commands, in plain C++: the window's bridge hands every call from the page to
// `CommandRouter::dispatch` and sends the answer back; nothing here knows the webview.
//
//   CommandRouter router;
//   router.add_inline("exclude_self_from_capture",
//                     [](const json::Object& args, const CallContext&) -> CommandResult {
//                       auto exclude = json::decode_argument<bool>(args, "exclude",
//                       "exclude_self_from_capture"); if (!exclude) return
//                       lumora::unexpected(exclude.error()); return json::Value(false);
//                     });
//   router.add_task("stop_session", [](json::Object, CallContext) -> asio::awaitable<CommandResult> {
//     co_await ...;
//     co_return json::Value(nullptr);
//   });
//
// Inline commands run to completion on the thread that delivers the call (the window's event-loop
// thread). Task commands are spawned as coroutines on the router's executor (the process's async
// runtime) and answer when they finish. Every call is answered exactly once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lumora/core/error.hpp"
#include "lumora/protocol/json.hpp"

namespace lumora::desktop {

// A command's answer: one JSON value, or a plain error string that the page's call rejects with.
using CommandResult = lumora::expected<json::Value, std::string>;

// Named events to the page, delivered in the order emitted. Thread-safe.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Fails when the page can no longer be reached (the window is gone).
  virtual Result<> emit(std::string_view event, const json::Value& payload) = 0;
};

// What the shell supplies to a command besides the page's arguments.
struct CallContext {
  std::shared_ptr<EventSink> events;  // the calling window's event channel
  std::string window_label;           // "main"
  std::string origin;                 // origin of the calling document
};

// Answers one call once, from any thread. Copies share the call; when the last copy goes without
// an answer the call is rejected with "command ended without an answer", so no page call waits
// forever.
class Reply {
 public:
  using Sink = std::function<void(CommandResult)>;
  explicit Reply(Sink sink);
  void operator()(CommandResult result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class CommandRouter {
 public:
  using InlineHandler = std::function<CommandResult(const json::Object& args, const CallContext& call)>;
  using TaskHandler =
      std::function<boost::asio::awaitable<CommandResult>(json::Object args, CallContext call)>;

  // Task commands run on `executor`; by default the process's async runtime.
  CommandRouter();
  explicit CommandRouter(boost::asio::any_io_executor executor);

  // False when the name is taken already (the first registration stays).
  bool add_inline(std::string name, InlineHandler handler);
  bool add_task(std::string name, TaskHandler handler);
  bool contains(std::string_view name) const;

  // `args` must be a JSON object (null or absent stands for no arguments). A name of the form
  // "plugin:<area>|<operation>" is a shell operation and goes through the permission table;
  // every other name is an application command, dispatched without it.
  void dispatch(std::string_view name, const json::Value& args, CallContext call, Reply reply) const;

 private:
  struct Entry {
    InlineHandler inline_handler;
    TaskHandler task_handler;
  };
  boost::asio::any_io_executor executor_;
  std::map<std::string, Entry, std::less<>> commands_;
};

// Error texts of the router itself.
std::string command_not_found(std::string_view name);
std::string operation_refused(std::string_view name);

}  // namespace lumora::desktop
