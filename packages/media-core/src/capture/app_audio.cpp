// Which applications play sound now, from PipeWire's object graph as `pw-dump` prints it.

#include "lumora/media/appaudio.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>

#include "lumora/core/log.hpp"
#include "lumora/core/subprocess.hpp"
#include "lumora/core/utf8.hpp"

namespace lumora::media::appaudio {
namespace {

// Turns the object graph printed by `pw-dump` into a sorted list of programs with an audio output
// stream. Parsing takes two passes, because a node may have to borrow its process id from its
// client object. list_audio_apps falls back to the process names under /proc when `pw-dump` fails
// or reports nothing, whereas pipewire_stream_for passes the failure on. No result is cached, so a
// listing and a later lookup each see the graph as it is at that moment.
constexpr const char* kAppAudioTarget = "lumora_media_core::appaudio";

// A decimal unsigned 64-bit number with an optional leading "+"; nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // std::from_chars does not accept a leading "+", so it is removed here; a lone "+" then ends up
  // empty and is rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Overflow sets `ec`; a trailing character leaves `end` short of the text's end, so "12ab" gives
  // none rather than 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Walks node → "info" → "props"; null when a level is absent or is not an object. The result
// points into `node` and must not outlive it.
const json::Object* props_of(const json::Object& node) {
  const json::Value* info = node.find("info");
  const json::Object* info_obj = info ? info->as_object() : nullptr;
  const json::Value* props = info_obj ? info_obj->find("props") : nullptr;
  return props ? props->as_object() : nullptr;
}

bool is_type(const json::Object& o, std::string_view type) {
  const json::Value* t = o.find("type");
  const std::string* s = t ? t->as_string() : nullptr;
  return s && *s == type;
}

}  // namespace

// A property may be a JSON number or decimal text: 1234 and "1234" both give 1234.
std::optional<std::uint64_t> number_prop(const json::Object& props, std::string_view key) {
  const json::Value* v = props.find(key);
  if (!v) return std::nullopt;
  if (const auto* u = v->as_uint()) return *u;
  if (const auto* s = v->as_string()) return parse_decimal(*s);
  return std::nullopt;
}

// Empty text counts as absent, so that callers go on to their next choice of property.
std::optional<std::string> string_prop(const json::Object& props, std::string_view key) {
  const json::Value* v = props.find(key);
  if (!v) return std::nullopt;
  if (const auto* s = v->as_string()) return s->empty() ? std::nullopt : std::optional<std::string>(*s);
  if (v->is_number()) return json::to_string(*v);
  return std::nullopt;
}

// Several streams of one process can compare equal; the stable sort keeps them in dump order,
// which decides the stream that pipewire_stream_for finds first.
void sort_apps(std::vector<AudioApp>& apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const AudioApp& a, const AudioApp& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.pid < b.pid;
  });
}

Result<std::vector<AudioApp>> parse_pw_dump(std::string_view text) {
  auto dump = json::decode_text<std::vector<json::Value>>(text, json::Mode{.deny_unknown_fields = false});
  if (!dump) return fail(dump.error().to_error());

  // Native PipeWire clients keep their process id on the client object, not on their nodes.
  std::map<std::uint64_t, std::uint64_t> client_pids;
  // Clients are collected in a pass of their own, so a node may precede its client in the dump. A
  // client with id 40 and process id 1234 stores 40 → 1234; a node with "client.id" 40 and no
  // process id of its own then gets 1234.
  for (const auto& item : *dump) {
    const json::Object* o = item.as_object();
    if (!o || !is_type(*o, "PipeWire:Interface:Client")) continue;
    const json::Value* id = o->find("id");
    const json::Object* props = props_of(*o);
    if (!id || !id->as_uint() || !props) continue;
    if (auto pid = number_prop(*props, "application.process.id")) client_pids[*id->as_uint()] = *pid;
  }

  std::vector<AudioApp> apps;
  for (const auto& item : *dump) {
    const json::Object* o = item.as_object();
    if (!o || !is_type(*o, "PipeWire:Interface:Node")) continue;
    const json::Object* props = props_of(*o);
    if (!props) continue;
    const json::Value* media_class = props->find("media.class");
    if (!media_class || !media_class->as_string() || *media_class->as_string() != "Stream/Output/Audio")
      continue;
    auto pid = number_prop(*props, "application.process.id");
    if (!pid) {
      if (auto client = number_prop(*props, "client.id")) {
        if (auto it = client_pids.find(*client); it != client_pids.end()) pid = it->second;
      }
    }
    // The id is parsed as 64 bits; without this bound the cast below would cut a larger value down
    // to some other process's id.
    if (!pid || *pid > UINT32_MAX) continue;
    AudioApp app;
    app.pid = static_cast<std::uint32_t>(*pid);
    if (auto n = string_prop(*props, "application.name")) {
      app.name = *n;
    } else if (auto n = string_prop(*props, "node.name")) {
      app.name = *n;
    } else {
      app.name = fmt::format("pid {}", app.pid);
    }
    // process_source hands this text to pipewiresrc as "target-object", which takes a serial; the
    // object id serves only when the node has no serial.
    if (auto serial = number_prop(*props, "object.serial")) {
      app.stream_id = std::to_string(*serial);
    } else if (const json::Value* id = o->find("id"); id && id->as_uint()) {
      app.stream_id = std::to_string(*id->as_uint());
    }
    app.description = string_prop(*props, "media.name");
    if (!app.description) app.description = string_prop(*props, "node.description");
    // Having an output stream node counts as playing; the node's own state is not read.
    app.playing = true;
    apps.push_back(std::move(app));
  }
  sort_apps(apps);
  return apps;
}

Result<std::vector<AudioApp>> pipewire_apps() {
  auto out = run_program("pw-dump", {});
  if (!out) return fail(std::move(out.error()));
  if (out->exit_code != 0) return fail("pw-dump завершился с кодом {}", out->exit_code);
  // Invalid UTF-8 in an application's title is replaced before decoding, so one bad name need not
  // cost the whole list.
  return parse_pw_dump(utf8_lossy(out->out));
}

std::vector<AudioApp> process_list() {
  const auto self = static_cast<std::uint64_t>(::getpid());
  std::vector<AudioApp> apps;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // /proc also holds entries such as "self" and "meminfo"; a name that is not a number is
    // skipped, as is this process itself.
    auto pid = parse_decimal(entry.path().filename().string());
    if (!pid || *pid == self || *pid > UINT32_MAX) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) continue;  // the process ended meanwhile
    name = utf8_lossy(name);
    if (name.empty()) continue;
    apps.push_back(AudioApp{.pid = static_cast<std::uint32_t>(*pid), .name = std::move(name)});
  }
  sort_apps(apps);
  apps.erase(std::unique(apps.begin(), apps.end(),
                         [](const AudioApp& a, const AudioApp& b) { return a.pid == b.pid; }),
             apps.end());
  return apps;
}

// An empty list from PipeWire is not an error, yet it leads to the process list just as a failure
// does; the two cases differ only in what is logged.
std::vector<AudioApp> list_audio_apps() {
  auto apps = pipewire_apps();
  if (!apps) {
    LUMORA_WARN(kAppAudioTarget, "pw-dump недоступен, показываем список процессов",
                {"error", apps.error().to_string()});
  } else if (!apps->empty()) {
    return std::move(*apps);
  } else {
    LUMORA_DEBUG(kAppAudioTarget, "PipeWire не сообщил играющих приложений");
  }
  return process_list();
}

// Has three outcomes: an error when PipeWire could not be asked, an empty optional when the
// process has no output stream, or the stream's id. With several streams the first in sorted order
// wins.
Result<std::optional<std::string>> pipewire_stream_for(std::uint32_t pid) {
  auto apps = pipewire_apps();
  if (!apps) return fail(std::move(apps.error()));
  for (const auto& app : *apps) {
    if (app.pid == pid) return app.stream_id;
  }
  return std::optional<std::string>();
}

}  // namespace lumora::media::appaudio
