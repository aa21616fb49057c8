/*
 * Provides what a session falls back on: a default configuration, a device name taken from the
 * environment, and the name of an event, looked up by its variant index in the JSON description.
 */
#include "lumora/session/records.hpp"

#include "lumora/core/env.hpp"
#include "text.hpp"

namespace lumora::session {
namespace {

// The variable as text; nothing when it is unset or not valid UTF-8.
std::optional<std::string> text_var(const char* name) {
  auto v = env_var(name);
  if (!v || !is_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string default_device_name() {
  auto name = text_var("COMPUTERNAME");
  // HOSTNAME is consulted only if the first variable is unset or not UTF-8. An empty COMPUTERNAME
  // leads straight to the fixed name.
  if (!name) name = text_var("HOSTNAME");
  if (name && !name->empty()) return *name;
  return "Lumora PC";
}

SessionConfig SessionConfig::defaults() {
  SessionConfig c{.mode = LanMode{.port = 8443, .tls = true}};
  c.stream.video = media::CaptureSource::Screen{.display = 0};
  c.stream.audio = media::AudioSource::None{};
  c.stream.fps = 60;
  c.stream.bitrate_kbps = 8000;
  c.stream.timecode_overlay = false;
  c.stream.show_cursor = true;
  c.stream.playout = media::PlayoutMode::work;
  c.device_name = default_device_name();
  return c;
}

std::string_view event_name(const SessionEvent& event) {
  // Relies on the description listing its names in the order of the variant's alternatives.
  return json::description_of<SessionEvent>.names[event.index()];
}

}  // namespace lumora::session
