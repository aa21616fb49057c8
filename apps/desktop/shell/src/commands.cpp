/*
 * Registers the page's commands on a router and turns each call into a JSON answer or an error
 * text. Inline commands answer directly, while tasks are coroutines that may wait. The session
 * commands share one slot and look at the session only under its lock, so starting, stopping and
 * handing over happen one after another. Arguments are decoded before that lock is taken, so a
 * malformed call fails without waiting for a running one. Failures of the services come back as
 * text in the same way.
 */
#include "lumora/desktop/commands.hpp"

#include <cmath>
#include <limits>

#include "lumora/core/runtime.hpp"

namespace lumora::desktop {
namespace asio = boost::asio;

namespace {

using Task = asio::awaitable<CommandResult>;

CommandResult error_text(std::string_view text) { return unexpected(std::string(text)); }

// Converts each item with the `to_value` overload for its type and keeps the order; an empty list
// gives an empty array, not null.
template <class T>
CommandResult list_result(const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_value(item));
  return json::Value(std::move(out));
}

// The session commands share the slot and the services. Each coroutine holds `self`, so a call
// still running keeps them alive whatever happens to the router.
struct Commands {
  // The executor in here is set before the struct is built, because `start_session` uses it
  // without a check.
  CommandServices services;
  // Holds a null pointer while no session runs; every session command tests for that under the
  // lock.
  std::shared_ptr<SessionSlot> slot;

  using Self = std::shared_ptr<Commands>;

  // Keeps the lock from the check for a running session until the new one is stored. Of two
  // overlapping starts, the second waits and then fails with kSessionRunning instead of replacing
  // the first. A failure on the way leaves the slot empty, so the page can try again.
  static Task start_session(Self self, json::Object args, CallContext call) {
    auto config = json::decode_argument<session::SessionConfig>(args, "config", "start_session");
    if (!config) co_return unexpected(std::move(config.error()));

    auto held = co_await self->slot->lock();
    if (*held) co_return error_text(kSessionRunning);
    // A folder named by the page is kept. If none is found either, `static_dir` stays empty and
    // the start goes on.
    if (auto* lan = std::get_if<session::LanMode>(&config->mode); lan && !lan->static_dir) {
      if (auto dir = receiver_web_dir(self->services.app)) lan->static_dir = dir->string();
    }
    if (auto filled = fill_region(self->services.app, *config); !filled)
      co_return unexpected(std::move(filled.error()));

    auto started = co_await self->services.start_session(std::move(*config));
    if (!started) co_return unexpected(started.error().to_string());
    // The snapshot and the id must be read before the object moves into the slot, since
    // `started->object` is null afterwards.
    json::Value snapshot = to_value(started->object->status());
    const std::uint64_t id = started->object->id();
    *held = std::move(started->object);
    // Started only after the session is stored, and given the slot and the id instead of a pointer
    // to the session.
    spawn_forwarder(self->services.executor, self->slot, id, std::move(started->events), call.events);
    co_return snapshot;
  }

  // Moving the pointer out empties the slot at once, but the lock stays held until `stop` has
  // finished and the session is destroyed, so a new start cannot overlap the old session's
  // shutdown. Without a session the answer is null as well, so stopping twice is no error.
  static Task stop_session(Self self) {
    auto held = co_await self->slot->lock();
    if (std::unique_ptr<CastSession> session = std::move(*held)) co_await session->stop();
    co_return json::Value(nullptr);
  }

  static Task session_status(Self self) {
    auto held = co_await self->slot->lock();
    if (!*held) co_return json::Value(nullptr);
    co_return to_value((*held)->status());
  }

  // Hands one command to the session; `required` commands fail without one.
  static Task pass(Self self, bool required, std::function<void(CastSession&)> hand_over) {
    auto held = co_await self->slot->lock();
    if (!*held) {
      if (required) co_return error_text(kNoSession);
      co_return json::Value(nullptr);
    }
    // Runs under the lock, so the session cannot be stopped or replaced during the call.
    hand_over(**held);
    co_return json::Value(nullptr);
  }

  // Decodes the argument first: a bad one fails the command before the slot is looked at.
  template <class T, class F>
  static Task pass_argument(Self self, const json::Object& args, std::string_view key,
                            std::string_view command, F hand_over) {
    // This is a plain function, not a coroutine, because `args` is a reference to the caller's
    // local object. Decoding finishes before the return, and the Task owns the decoded value; a
    // coroutine would read `args` only later, when it may be gone.
    auto value = json::decode_argument<T>(args, key, command);
    if (!value) return error_now(std::move(value.error()));
    // `mutable` allows the value to be moved on, so the callable is good for one call. It is
    // stored in a std::function, which requires T to be copyable.
    return pass(std::move(self), true, [v = std::move(*value), hand_over](CastSession& session) mutable {
      hand_over(session, std::move(v));
    });
  }

  // Wraps a ready error text for the plain functions above and below that must return a Task.
  static Task error_now(std::string text) { co_return unexpected(std::move(text)); }

  // A call that blocks (an external program, a device monitor, the media framework's registry):
  // it runs on a worker of the router's executor, never on the window's thread.
  template <class F>
  static Task blocking(F run) {
    co_return run();
  }

  // Holds the lock only while fetching the inviter and releases it before the invitation is
  // awaited. A slow receiver therefore does not hold up `stop_session` or the other session
  // commands.
  static Task invite_receiver(Self self, json::Object args) {
    auto receiver = json::decode_argument<session::receivers::Receiver>(args, "receiver", "invite_receiver");
    if (!receiver) co_return unexpected(std::move(receiver.error()));
    auto code = json::decode_argument<std::string>(args, "code", "invite_receiver");
    if (!code) co_return unexpected(std::move(code.error()));
    Inviter inviter;
    {
      auto held = co_await self->slot->lock();
      if (!*held) co_return error_text(kNoSession);
      inviter = (*held)->inviter();
    }
    auto invited = co_await inviter(std::move(*receiver), std::move(*code));
    if (!invited) co_return unexpected(invited.error().to_string());
    co_return json::Value(nullptr);
  }

  // Reads `args` before returning, for the same reason as `pass_argument`.
  template <class F>
  static Task search(Self self, std::string_view command, const json::Object& args, F run) {
    auto window = search_window(args, command);
    if (!window) return error_now(std::move(window.error()));
    return finish_search(self, run(*self, *window));
  }

  // The unnamed Self is kept in the coroutine's frame so that the services outlive the running
  // search.
  template <class T>
  static Task finish_search(Self, asio::awaitable<Result<std::vector<T>>> running) {
    auto found = co_await std::move(running);
    if (!found) co_return unexpected(found.error().to_string());
    co_return list_result(*found);
  }
};

}  // namespace

// A missing or null `timeoutMs` means the default window. A whole real number such as 2500.0 is
// taken as 2500; other values, 2500.5 among them, go to the strict decoder, whose failure becomes
// the error text.
expected<std::chrono::milliseconds, std::string> search_window(const json::Object& args,
                                                               std::string_view command) {
  const json::Value* value = args.find("timeoutMs");
  if (!value || value->is_null()) return kDefaultSearch;
  std::uint64_t ms = 0;
  // The limit converts to 2^64 as a double, because 2^64 - 1 has no exact double. The strict "<"
  // therefore keeps the cast below within range.
  if (const double* d = value->as_real();
      d && std::isfinite(*d) && *d >= 0 && std::trunc(*d) == *d &&
      *d < static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    ms = static_cast<std::uint64_t>(*d);
  } else {
    auto decoded = json::decode<std::uint64_t>(*value, json::kInterface);
    if (!decoded) return unexpected(json::invalid_args("timeoutMs", command, decoded.error().to_string()));
    ms = *decoded;
  }
  // Longer waits are shortened to kMaxSearch without an error. The comparison is made on unsigned
  // values, before a huge number could turn negative in the signed milliseconds.
  return std::chrono::milliseconds(
      std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(kMaxSearch.count())));
}

void install_commands(CommandRouter& router, CommandServices services, AppState state) {
  if (!services.executor) services.executor = runtime::executor();
  // Handlers capture this pointer by value, so the shared state lives as long as any of them or a
  // call they started.
  auto commands = std::make_shared<Commands>(Commands{std::move(services), state.slot});
  const CommandServices& s = commands->services;

  // --- inline, no lock --------------------------------------------------------------------------
  router.add_inline("list_displays", [commands](const json::Object&, const CallContext&) -> CommandResult {
    auto list = displays(commands->services.app);
    if (!list) return unexpected(std::move(list.error()));
    return list_result(*list);
  });
  router.add_inline("platform_choice", [](const json::Object& args, const CallContext&) -> CommandResult {
    auto video = json::decode_argument<media::CaptureSource>(args, "video", "platform_choice");
    if (!video) return unexpected(std::move(video.error()));
    auto audio = json::decode_argument<media::AudioSource>(args, "audio", "platform_choice");
    if (!audio) return unexpected(std::move(audio.error()));
    return to_value(platform_choice(*video, *audio));
  });
  router.add_inline(
      "forget_capture_choice",
      [forget = s.forget_capture_choice](const json::Object&, const CallContext&) -> CommandResult {
        forget();
        return json::Value(nullptr);
      });
  // Nothing on this platform keeps a window out of a capture; the calling window stays as it is.
  router.add_inline(
      "exclude_self_from_capture", [](const json::Object& args, const CallContext&) -> CommandResult {
        // A malformed argument still fails the command, although true and false get the same
        // answer.
        auto exclude = json::decode_argument<bool>(args, "exclude", "exclude_self_from_capture");
        if (!exclude) return unexpected(std::move(exclude.error()));
        return json::Value(false);
      });

  // --- tasks ------------------------------------------------------------------------------------
  using C = Commands;
  router.add_task("environment", [commands](json::Object, CallContext) {
    // The inner lambda holds its own reference, because it runs later and may outlive the handler.
    return C::blocking([commands]() -> CommandResult {
      auto info = environment(commands->services.app, commands->services.media_environment);
      if (!info) return unexpected(std::move(info.error()));
      return to_value(*info);
    });
  });
  router.add_task("list_windows", [list = s.list_windows](json::Object, CallContext) {
    return C::blocking([list]() -> CommandResult { return list_result(list()); });
  });
  router.add_task("list_audio_sources", [list = s.list_audio_sources](json::Object, CallContext) {
    return C::blocking([list]() -> CommandResult {
      auto devices = list();
      if (!devices) return unexpected(devices.error().to_string());
      return list_result(*devices);
    });
  });
  router.add_task("list_audio_apps", [list = s.list_audio_apps](json::Object, CallContext) {
    return C::blocking([list]() -> CommandResult { return list_result(list()); });
  });
  router.add_task("start_session", [commands](json::Object args, CallContext call) {
    return C::start_session(commands, std::move(args), std::move(call));
  });
  router.add_task("stop_session",
                  [commands](json::Object, CallContext) { return C::stop_session(commands); });
  router.add_task("session_status",
                  [commands](json::Object, CallContext) { return C::session_status(commands); });
  router.add_task("request_keyframe", [commands](json::Object, CallContext) {
    // Not required: without a session, this command and `disconnect_tv` answer null instead of
    // kNoSession.
    return C::pass(commands, false, [](CastSession& session) { session.request_keyframe(); });
  });
  router.add_task("disconnect_tv", [commands](json::Object, CallContext) {
    return C::pass(commands, false, [](CastSession& session) { session.disconnect_tv(); });
  });
  router.add_task("send_control", [commands](json::Object args, CallContext) {
    return C::pass_argument<protocol::ControlPayload>(
        commands, args, "control", "send_control",
        [](CastSession& session, protocol::ControlPayload control) { session.control(std::move(control)); });
  });
  router.add_task("tv_control", [commands](json::Object args, CallContext) {
    return C::pass_argument<protocol::ControlPayload>(
        commands, args, "control", "tv_control", [](CastSession& session, protocol::ControlPayload control) {
          session.tv_control(std::move(control));
        });
  });
  router.add_task("connect_tv", [commands](json::Object args, CallContext) {
    return C::pass_argument<tv::TvDevice>(
        commands, args, "device", "connect_tv",
        [](CastSession& session, tv::TvDevice device) { session.connect_tv(std::move(device)); });
  });
  router.add_task("invite_receiver", [commands](json::Object args, CallContext) {
    return C::invite_receiver(commands, std::move(args));
  });
  router.add_task("discover_tvs", [commands](json::Object args, CallContext) {
    return C::search(commands, "discover_tvs", args, [](Commands& c, std::chrono::milliseconds window) {
      return c.services.discover_tvs(window);
    });
  });
  router.add_task("discover_receivers", [commands](json::Object args, CallContext) {
    return C::search(commands, "discover_receivers", args, [](Commands& c, std::chrono::milliseconds window) {
      return c.services.discover_receivers(window);
    });
  });
}

}  // namespace lumora::desktop
