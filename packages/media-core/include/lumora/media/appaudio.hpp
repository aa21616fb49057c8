#pragma once
// Applications whose own sound can be captured: the playback streams PipeWire reports (read from
// `pw-dump`), or, when PipeWire cannot tell, every named process of the system marked as not
// playing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::media::appaudio {

struct AudioApp {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::string> description;  // what the stream plays (PipeWire only)
  std::optional<std::string> stream_id;    // the PipeWire object a pipewiresrc is pointed at
  bool playing = false;                    // true for PipeWire entries

  friend bool operator==(const AudioApp&, const AudioApp&) = default;
};

// JSON towards the interface (json::to_json): keys pid, name, description, stream_id, playing;
// an absent description or stream_id is left out.
constexpr auto describe(json::Tag<AudioApp>) {
  using R = AudioApp;
  return json::record<R>("AudioApp", json::field("pid", &R::pid), json::field("name", &R::name),
                         json::field("description", &R::description), json::field("stream_id", &R::stream_id),
                         json::field("playing", &R::playing));
}

// By name (as bytes), then pid; stable.
void sort_apps(std::vector<AudioApp>& apps);

// PipeWire's playing applications, else the process list. Never fails.
std::vector<AudioApp> list_audio_apps();

// The stream of the first PipeWire entry of `pid`; nothing when the process plays nothing.
Result<std::optional<std::string>> pipewire_stream_for(std::uint32_t pid);

// Runs `pw-dump` and reads its playback streams.
Result<std::vector<AudioApp>> pipewire_apps();

// The playback streams ("Stream/Output/Audio" nodes) of a `pw-dump` text, sorted. A stream whose
// node carries no process id takes the one of its client object (native PipeWire clients keep it
// there).
Result<std::vector<AudioApp>> parse_pw_dump(std::string_view text);

// A non-negative integer, or a string holding a decimal unsigned 64-bit number.
std::optional<std::uint64_t> number_prop(const json::Object& props, std::string_view key);
// A non-empty string, or a number as JSON writes it.
std::optional<std::string> string_prop(const json::Object& props, std::string_view key);

// Every named process but this one, not playing, sorted, one entry per pid.
std::vector<AudioApp> process_list();

}  // namespace lumora::media::appaudio
