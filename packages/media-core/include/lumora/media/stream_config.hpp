#pragma once
// The settings of one outgoing stream, as the interface sends them: what to capture, picture size,
// rate, bitrate, ICE servers, preferred encoder and playout mode. Plain data: copying a
// `StreamConfig` copies everything it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/protocol/payloads.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::media {

// A rectangle in desktop pixels.
struct Region {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // "Region(x=0, y=0, width=1920, height=1080)"
  std::string debug() const;

  friend bool operator==(const Region&, const Region&) = default;
};

// A source record: one of the alternatives `A...` in `value` (the first by default), built from any
// of them.
template <class... A>
struct SourceOf {
  using Variant = std::variant<A...>;

  Variant value;

  SourceOf() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> SourceOf(T&& v) : value(std::forward<T>(v)) {}

  friend bool operator==(const SourceOf&, const SourceOf&) = default;
};

// The alternatives of `CaptureSource`, reached as `CaptureSource::Screen` and so on. They live
// outside the class so that they are complete (and default-constructible) inside its variant.
struct ScreenCapture {
  std::uint32_t display = 0;     // monitor index
  std::optional<Region> region;  // none: the whole display
  friend bool operator==(const ScreenCapture&, const ScreenCapture&) = default;
};
struct WindowCapture {
  std::uint64_t handle = 0;  // X11 window id
  friend bool operator==(const WindowCapture&, const WindowCapture&) = default;
};
// A stream the desktop portal handed out. The descriptor is only a number here: this record
// neither opens nor closes it.
struct PipeWireCapture {
  std::uint32_t node_id = 0;
  std::int32_t fd = -1;
  friend bool operator==(const PipeWireCapture&, const PipeWireCapture&) = default;
};
struct TestCapture {
  friend bool operator==(const TestCapture&, const TestCapture&) = default;
};

// What picture to capture. JSON: tagged by "kind" ("screen", "window", "pipe-wire", "test").
// A Screen of display 0 by default.
struct CaptureSource : SourceOf<ScreenCapture, WindowCapture, PipeWireCapture, TestCapture> {
  using Screen = ScreenCapture;
  using Window = WindowCapture;
  using PipeWire = PipeWireCapture;
  using Test = TestCapture;
  using SourceOf::SourceOf;

  // Screen and window capture go through the desktop portal under Wayland.
  bool needs_portal() const;
  // The variant name and each of its fields, e.g. "Screen(display=1, region=none)" (a screen
  // without a region).
  std::string debug() const;

  friend bool operator==(const CaptureSource&, const CaptureSource&) = default;
};

// The alternatives of `AudioSource`, reached as `AudioSource::None` and so on.
struct NoAudio {
  friend bool operator==(const NoAudio&, const NoAudio&) = default;
};
struct SystemAudio {
  friend bool operator==(const SystemAudio&, const SystemAudio&) = default;
};
struct DeviceAudio {
  std::string id;
  friend bool operator==(const DeviceAudio&, const DeviceAudio&) = default;
};
// Capture selects the sound by `pid` alone; `include_tree` is carried along.
struct ProcessAudio {
  std::uint32_t pid = 0;
  bool include_tree = true;
  friend bool operator==(const ProcessAudio&, const ProcessAudio&) = default;
};
struct TestAudio {
  friend bool operator==(const TestAudio&, const TestAudio&) = default;
};

// What sound to capture. JSON: tagged by "kind" ("none", "system", "device", "process", "test").
// None by default.
struct AudioSource : SourceOf<NoAudio, SystemAudio, DeviceAudio, ProcessAudio, TestAudio> {
  using None = NoAudio;
  using System = SystemAudio;
  using Device = DeviceAudio;
  using Process = ProcessAudio;
  using Test = TestAudio;
  using SourceOf::SourceOf;

  friend bool operator==(const AudioSource&, const AudioSource&) = default;
};

// How the receiver plays out: "work" for the least latency, "cinema" buffers for smoothness.
enum class PlayoutMode { work, cinema };

std::string_view to_string(PlayoutMode mode);  // "work" or "cinema"

// One STUN or TURN server for the WebRTC sender: the protocol's record, which refuses keys it does
// not know even inside these lenient settings.
using IceServer = protocol::IceServer;

struct StreamConfig {
  CaptureSource video;
  AudioSource audio;
  std::optional<std::uint32_t> width;   // none keeps the captured width
  std::optional<std::uint32_t> height;  // none keeps the captured height
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 4000;
  bool timecode_overlay = false;
  bool show_cursor = true;
  // Handed to webrtcbin unchanged, in preference to any STUN URL among `ice_servers`.
  std::optional<std::string> stun_server;
  std::vector<IceServer> ice_servers;
  // Factory name of the H.264 encoder to try first.
  std::optional<std::string> encoder;
  PlayoutMode playout = PlayoutMode::work;

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// --- JSON ----------------------------------------------------------------------------------
// Read with json::decode (json::kInterface: they come from the interface) and written with
// json::to_json. These records skip keys they do not know; the protocol's `IceServer` inside a
// `StreamConfig` refuses them.

constexpr auto describe(json::Tag<Region>) {
  using R = Region;
  return json::record<R>("Region", json::field("x", &R::x), json::field("y", &R::y),
                         json::field("width", &R::width), json::field("height", &R::height))
      .skip_unknown_keys();
}

constexpr auto describe(json::Tag<ScreenCapture>) {
  using R = ScreenCapture;
  return json::variant_record<R>("CaptureSource::Screen", json::field("display", &R::display),
                                 json::field("region", &R::region))
      .skip_unknown_keys();
}
constexpr auto describe(json::Tag<WindowCapture>) {
  using R = WindowCapture;
  return json::variant_record<R>("CaptureSource::Window", json::field("handle", &R::handle))
      .skip_unknown_keys();
}
constexpr auto describe(json::Tag<PipeWireCapture>) {
  using R = PipeWireCapture;
  return json::variant_record<R>("CaptureSource::PipeWire", json::field("node_id", &R::node_id),
                                 json::field("fd", &R::fd))
      .skip_unknown_keys();
}
constexpr auto describe(json::Tag<CaptureSource::Variant>) {
  return json::tagged<CaptureSource::Variant>("kind", "CaptureSource", "screen", "window", "pipe-wire",
                                              "test");
}

constexpr auto describe(json::Tag<DeviceAudio>) {
  return json::variant_record<DeviceAudio>("AudioSource::Device", json::field("id", &DeviceAudio::id))
      .skip_unknown_keys();
}
constexpr auto describe(json::Tag<ProcessAudio>) {
  using R = ProcessAudio;
  return json::variant_record<R>("AudioSource::Process", json::field("pid", &R::pid),
                                 json::field("include_tree", &R::include_tree).or_default())
      .skip_unknown_keys();
}
constexpr auto describe(json::Tag<AudioSource::Variant>) {
  return json::tagged<AudioSource::Variant>("kind", "AudioSource", "none", "system", "device", "process",
                                            "test");
}

constexpr auto describe_enum(json::Tag<PlayoutMode>) {
  return json::enumeration<PlayoutMode>("work", "cinema");
}

// Array form: `ice_servers` and `playout` may be left off the end, the other optional fields may not.
constexpr auto describe(json::Tag<StreamConfig>) {
  using R = StreamConfig;
  return json::record<R>("StreamConfig", json::field("video", &R::video), json::field("audio", &R::audio),
                         json::field("width", &R::width).null_when_absent().needs_element(),
                         json::field("height", &R::height).null_when_absent().needs_element(),
                         json::field("fps", &R::fps), json::field("bitrate_kbps", &R::bitrate_kbps),
                         json::field("timecode_overlay", &R::timecode_overlay),
                         json::field("show_cursor", &R::show_cursor),
                         json::field("stun_server", &R::stun_server).null_when_absent().needs_element(),
                         json::field("ice_servers", &R::ice_servers).or_default(),
                         json::field("encoder", &R::encoder).null_when_absent().needs_element(),
                         json::field("playout", &R::playout).or_default())
      .skip_unknown_keys();
}

namespace detail {

// A source record holds its tagged union in `value`.
template <class T>
struct SourceCodec {
  static bool read(const json::Value& v, T& out, json::Reader& r) {
    return json::Codec<typename T::Variant>::read(v, out.value, r);
  }
  static void write(std::string& out, const T& v) { json::Codec<typename T::Variant>::write(out, v.value); }
};

}  // namespace detail
}  // namespace lumora::media

template <>
struct lumora::json::Codec<lumora::media::CaptureSource>
    : lumora::media::detail::SourceCodec<lumora::media::CaptureSource> {};
template <>
struct lumora::json::Codec<lumora::media::AudioSource>
    : lumora::media::detail::SourceCodec<lumora::media::AudioSource> {};
