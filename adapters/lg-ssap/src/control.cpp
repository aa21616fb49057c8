// The remote-control commands of the TV manager: the capability gate, the argument rules and the
// SSAP requests or pointer frames each command becomes.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/lg_ssap/manager.hpp"

namespace lumora::lg_ssap {
namespace {

namespace asio = boost::asio;
using protocol::ControlCmd;
using protocol::ControlStatus;

constexpr std::string_view kControlTarget = "lumora_session::tv";

// The capability that admits the command; "idr" has none.
const bool* flag_for(const tv::TvCapabilities& caps, ControlCmd cmd) {
  switch (cmd) {
    case ControlCmd::volume_set:
    case ControlCmd::volume_up:
    case ControlCmd::volume_down:
      return &caps.volume;
    case ControlCmd::mute:
    case ControlCmd::unmute:
      return &caps.mute;
    case ControlCmd::standby:
      return &caps.standby;
    case ControlCmd::input:
      return &caps.input;
    case ControlCmd::launch:
      return &caps.launch;
    case ControlCmd::key:
      return &caps.key;
    case ControlCmd::pointer:
      return &caps.pointer;
    case ControlCmd::text:
      return &caps.text;
    case ControlCmd::idr:
      return nullptr;
  }
  // A null result, here as for "idr", makes `control` answer `unsupported`.
  return nullptr;
}

// Arguments are the members of an object `args`; any other `args` has none.
const json::Value* arg(const json::Value& args, std::string_view name) {
  const json::Object* object = args.as_object();
  return object ? object->find(name) : nullptr;
}

const std::string* text_arg(const json::Value& args, std::string_view name) {
  const json::Value* value = arg(args, name);
  return value ? value->as_string() : nullptr;
}

bool true_arg(const json::Value& args, std::string_view name) {
  const json::Value* value = arg(args, name);
  const bool* flag = value ? value->as_bool() : nullptr;
  return flag && *flag;
}

// A non-negative integer, at most 100; 50 for anything else.
std::uint64_t level_arg(const json::Value& args) {
  const json::Value* value = arg(args, "level");
  const std::uint64_t* level = value ? value->as_uint() : nullptr;
  if (!level) return 50;
  return *level > 100 ? 100 : *level;
}

// An integer that fits 64 signed bits, narrowed to its low 32 bits; 0 for anything else.
std::int32_t offset_arg(const json::Value& args, std::string_view name) {
  const json::Value* value = arg(args, name);
  if (!value) return 0;
  std::int64_t wide = 0;
  // An integer may be held as signed or as unsigned, so both forms are tried; an unsigned value
  // above the signed 64-bit maximum gives 0.
  if (const std::int64_t* s = value->as_sint()) {
    wide = *s;
  } else if (const std::uint64_t* u = value->as_uint();
             u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    wide = static_cast<std::int64_t>(*u);
  } else {
    return 0;
  }
  // Going through unsigned types keeps the low 32 bits: 4294967297 becomes 1, 2147483648 becomes
  // -2147483648, and -1 stays -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

// Drops the payload of an answer: a command needs only to know whether the TV accepted it, and the
// error in the form `Result` carries.
Result<> done(const SsapResult<json::Value>& answer) {
  if (!answer) return lumora::unexpected(answer.error().to_error());
  return {};
}

Result<> done(const SsapResult<>& answer) {
  if (!answer) return lumora::unexpected(answer.error().to_error());
  return {};
}

}  // namespace

// Runs one command and reduces its result to a status; the reason for an `error` goes only to the
// log. The order is the capability gate, then a connection already lost, then the command itself,
// which goes to `pointer_control` for keys and pointer moves and to `try_control` for the rest.
asio::awaitable<ControlStatus> TvManager::control(protocol::ControlPayload payload) {
  // A connection that the TV ended since the last command fails the command that finds it out;
  // take_lost tells why.
  const tv::TvCapabilities capabilities = capabilities_;
  // The capabilities were copied before this call, so the gate judges the command by what was held
  // until now, whatever the call changes.
  drop_if_lost();
  const bool* flag = flag_for(capabilities, payload.cmd);
  // Comes before the look at `lost_`, so a command the TV does not offer is `unsupported` even
  // when the connection is gone.
  if (!flag || !*flag) co_return ControlStatus::unsupported;
  if (lost_) {
    LUMORA_WARN(kControlTarget, "команда SSAP не выполнена", {"error", *lost_},
                {"cmd", protocol::debug_name(payload.cmd)});
    co_return ControlStatus::error;
  }
  json::Value args = payload.args.value_or(json::Value());
  Result<> outcome;
  if (payload.cmd == ControlCmd::key || payload.cmd == ControlCmd::pointer) {
    outcome = co_await pointer_control(payload.cmd, std::move(args));
  } else {
    // Three results: an error fails the command, `false` means it is not handled there, and `true`
    // leaves `outcome` at its default, a success.
    auto handled = co_await try_control(payload.cmd, std::move(args));
    if (handled && !*handled) co_return ControlStatus::unsupported;
    if (!handled) outcome = lumora::unexpected(std::move(handled.error()));
  }
  if (!outcome) {
    LUMORA_WARN(kControlTarget, "команда SSAP не выполнена", {"error", outcome.error().outermost()},
                {"cmd", protocol::debug_name(payload.cmd)});
    // The failed exchange may itself have shown that the connection ended, so this is looked at
    // again now and not left to the next command.
    drop_if_lost();
    co_return ControlStatus::error;
  }
  co_return ControlStatus::ok;
}

// Carries out the commands that are plain SSAP requests. `true` means the TV accepted the request,
// `false` that the command does not belong here; a missing argument or a refusal by the TV is an
// error. Arguments are checked before anything is sent.
asio::awaitable<Result<bool>> TvManager::try_control(ControlCmd cmd, json::Value args) {
  // Stands before the connection check, so these commands give `false` and not an error even with
  // no TV connected.
  if (cmd == ControlCmd::key || cmd == ControlCmd::pointer || cmd == ControlCmd::idr) co_return false;
  if (!lg_tv_) co_return fail("телевизор не подключён");
  SsapClient& client = lg_tv_->client();
  Result<> sent;
  switch (cmd) {
    case ControlCmd::volume_set: {
      json::Object payload;
      payload.set("volume", level_arg(args));
      sent = done(co_await client.request("ssap://audio/setVolume", std::move(payload)));
      break;
    }
    case ControlCmd::volume_up:
      sent = done(co_await client.request("ssap://audio/volumeUp", json::Object()));
      break;
    case ControlCmd::volume_down:
      sent = done(co_await client.request("ssap://audio/volumeDown", json::Object()));
      break;
    case ControlCmd::mute:
    case ControlCmd::unmute:
      sent = done(co_await client.set_mute(cmd == ControlCmd::mute));
      break;
    case ControlCmd::standby:
      sent = done(co_await client.request("ssap://system/turnOff", json::Object()));
      break;
    case ControlCmd::input: {
      // Points into `args`, which the coroutine holds by value, so it stays valid for as long as
      // the command runs.
      const std::string* input = text_arg(args, "inputId");
      if (!input) co_return fail("input без inputId");
      json::Object payload;
      payload.set("inputId", *input);
      sent = done(co_await client.request("ssap://tv/switchInput", std::move(payload)));
      break;
    }
    case ControlCmd::launch: {
      const std::string* app = text_arg(args, "appId");
      if (!app) co_return fail("launch без appId");
      // Built before the await: GCC 12 mishandles a conditional temporary inside a co_await.
      json::Value params;
      if (const json::Value* given = arg(args, "params")) params = *given;
      std::string app_id = *app;
      sent = done(co_await client.launch(std::move(app_id), std::move(params)));
      break;
    }
    case ControlCmd::text: {
      const std::string* text = text_arg(args, "text");
      if (!text) co_return fail("text без text");
      json::Object payload;
      // Anything but a boolean `true`, a missing member included, sends `false`.
      payload.set("replace", true_arg(args, "replace"));
      payload.set("text", *text);
      sent = done(co_await client.request("ssap://com.webos.service.ime/insertText", std::move(payload)));
      break;
    }
    // Not reached, as these commands returned at the top.
    case ControlCmd::key:
    case ControlCmd::pointer:
    case ControlCmd::idr:
      co_return false;
  }
  if (!sent) co_return lumora::unexpected(std::move(sent.error()));
  co_return true;
}

// Turns a key or pointer command into frames, all built before the first is sent, so a bad
// argument sends nothing. The socket is opened before the arguments are read: when both are at
// fault, the failure to open is the one reported.
asio::awaitable<Result<>> TvManager::pointer_control(ControlCmd cmd, json::Value args) {
  // An open pointer socket is enough to go on; without one, the TV connection is needed to get it.
  if (!pointer_input_ && !lg_tv_) co_return fail("телевизор не подключён");
  if (auto opened = co_await pointer(); !opened) co_return lumora::unexpected(opened.error().to_error());
  std::vector<std::string> frames;
  if (cmd == ControlCmd::key) {
    const std::string* code = text_arg(args, "keyCode");
    if (!code) co_return fail("key без keyCode");
    auto button = RemoteButton::parse(*code);
    if (!button) co_return fail("неизвестная кнопка {}", *code);
    frames.push_back(button_frame(*button));
  } else {
    const std::int32_t dx = offset_arg(args, "dx");
    const std::int32_t dy = offset_arg(args, "dy");
    // A zero move writes no frame. With dx 5, dy 0 and `click` true, a move and then a click are
    // sent; with no arguments nothing is sent and the command still succeeds.
    if (dx != 0 || dy != 0) frames.push_back(move_frame(dx, dy, 0));
    if (true_arg(args, "click")) frames.push_back(click_frame());
  }
  for (auto& frame : frames) {
    // Stops at the first frame that fails; the frames before it have already gone out and are not
    // taken back.
    if (auto sent = co_await send_pointer_frame(std::move(frame)); !sent) co_return sent;
  }
  LUMORA_DEBUG(kControlTarget, "команда указателя выполнена", {"cmd", protocol::debug_name(cmd)});
  co_return Result<>();
}

// Sends one frame in at most two passes. `again` is true only in the first, so a failure in the
// second is returned whatever its cause.
asio::awaitable<Result<>> TvManager::send_pointer_frame(std::string frame) {
  for (bool again = true;; again = false) {
    // Asked for in each pass and not kept from the first, since the second needs the socket that
    // replaces the ended one.
    auto opened = co_await pointer();
    if (!opened) co_return lumora::unexpected(opened.error().to_error());
    PointerInput& socket = **opened;
    // The frame is not moved from, because a second pass sends it again.
    auto sent = co_await socket.send(frame);
    if (sent) co_return Result<>();
    // A frame written on a socket that the TV had already ended never reached it: once more, on a
    // new socket. A write that timed out is not repeated.
    if (!again || !socket.closed_by_tv()) co_return lumora::unexpected(sent.error().to_error());
  }
}

}  // namespace lumora::lg_ssap
