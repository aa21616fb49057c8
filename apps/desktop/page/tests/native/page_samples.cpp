// Prints sample JSON of the records that the interface commands hand to the page, written by the
// native side's own writers, as one object {"PageTypeName": [sample, ...], ...}; each name is the
// page's TypeScript type for that JSON. The page's tests check its declarations against it.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "json_samples.hpp"
#include "lumora/media/appaudio.hpp"
#include "lumora/media/capture.hpp"
#include "lumora/media/encoder.hpp"
#include "lumora/media/environment.hpp"
#include "lumora/media/platform.hpp"
#include "lumora/media/stats.hpp"
#include "lumora/media/stream_config.hpp"
#include "lumora/media/window.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/session/receivers.hpp"
#include "lumora/session/records.hpp"
#include "lumora/tv/records.hpp"

namespace {

namespace json = lumora::json;
namespace media = lumora::media;
namespace platform = lumora::media::platform;
namespace protocol = lumora::protocol;
namespace session = lumora::session;
namespace tv = lumora::tv;

using Samples = lumora::testing::JsonSamples;

// Screen appears twice, without and with a region, so both forms of that optional reach the
// output; the region starts at x = -1920, which keeps a negative coordinate among the samples.
// stream_configs() loops over this list too, so an entry added here yields one more CaptureSource
// sample and one more StreamConfig sample.
std::vector<media::CaptureSource> every_capture_source() {
  return {
      media::CaptureSource::Screen{0, std::nullopt},
      media::CaptureSource::Screen{1, media::Region{-1920, 0, 1920, 1080}},
      media::CaptureSource::Window{0x4a00007},
      media::CaptureSource::PipeWire{77, 12},
      media::CaptureSource::Test{},
  };
}

// Feeds both the AudioSource samples and the audio loop of stream_configs(). No caller picks an
// entry by index, so the order is free.
std::vector<media::AudioSource> every_audio_source() {
  return {
      media::AudioSource::None{},
      media::AudioSource::System{},
      media::AudioSource::Device{"alsa_output.pci-0000_00_1f.3.analog-stereo.monitor"},
      media::AudioSource::Process{4242, true},
      media::AudioSource::Test{},
  };
}

// Position matters: session_configs() takes element 1, the fully filled config, so the two
// hand-written configs must stay first and in this order. With five capture and five audio sources
// the list holds 2 + 5 + 5 = 12 configs.
std::vector<media::StreamConfig> stream_configs() {
  std::vector<media::StreamConfig> out;
  // Only the frame rate and bitrate are set, so this sample shows how the writer renders the other
  // fields at their defaults.
  media::StreamConfig plain;
  plain.fps = 60;
  plain.bitrate_kbps = 8000;
  out.push_back(plain);
  media::StreamConfig full = plain;
  full.video = media::CaptureSource::Screen{0, media::Region{0, 0, 2560, 1440}};
  full.audio = media::AudioSource::Process{4242, true};
  full.width = 1920;
  full.height = 1080;
  full.timecode_overlay = true;
  full.show_cursor = false;
  full.stun_server = "stun:stun.example:3478";
  // The first server carries two strings after its URL list and the second has only the URL list,
  // so one array shows both shapes.
  full.ice_servers = {{{"turn:turn.example:3478"}, std::string("user"), std::string("secret")},
                      {{"stun:stun.example:3478"}}};
  full.encoder = "x264enc";
  full.playout = media::PlayoutMode::cinema;
  out.push_back(full);
  // Each config made here differs from `plain` in the video source alone, and in the next loop in
  // the audio source alone, so a mismatch on the page's side points at one variant.
  for (const auto& video : every_capture_source()) {
    media::StreamConfig c = plain;
    c.video = video;
    out.push_back(c);
  }
  for (const auto& audio : every_audio_source()) {
    media::StreamConfig c = plain;
    c.audio = audio;
    out.push_back(c);
  }
  return out;
}

// The two float fields hold 37.5 and 9.375, which binary floating point represents exactly, so
// converting them to double adds no stray digits.
media::StreamStats stream_stats() {
  return media::StreamStats{
      .encoder = "x264enc",
      .hardware_encoder = false,
      .frames_encoded = 1800,
      .bytes_encoded = 7'500'000,
      .fps = 59.94,
      .bitrate_kbps = 7812.5,
      .process_cpu_pct = 37.5f,
      .process_cpu_pct_total = 9.375f,
      .uptime_secs = 30.02,
      .connection_state = "connected",
      .keyframes_requested = 2,
  };
}

// These samples are computed by platform::report instead of being written by hand, so they change
// with its rules. Two sets of facts, three video kinds and four audio kinds give 2 x 3 x 4 = 24
// reports, with the audio kind varying fastest.
std::vector<platform::PlatformReport> platform_reports() {
  std::vector<platform::PlatformReport> out;
  const platform::PlatformFacts wayland{.wayland = true, .portal = false, .pipewire = true};
  for (const auto& facts : {platform::PlatformFacts{}, wayland}) {
    for (auto video : {platform::VideoKind::screen, platform::VideoKind::window, platform::VideoKind::test}) {
      for (auto audio : {platform::AudioKind::application, platform::AudioKind::system,
                         platform::AudioKind::test, platform::AudioKind::none}) {
        out.push_back(platform::report(facts, video, audio));
      }
    }
  }
  return out;
}

// Used by index elsewhere: every_event() takes element 0, while tv_statuses() and
// session_configs() take element 1. The first device leaves description, port and tls at their
// defaults and the second sets them, with an IPv6 literal as its host.
std::vector<tv::TvDevice> tv_devices() {
  return {
      tv::TvDevice{.id = "uuid:8c2a-44f1", .host = "192.168.1.50", .paired = false},
      tv::TvDevice{.id = "fe80::1",
                   .host = "fe80::1",
                   .description = "WebOS/4.1.0 UPnP/1.0",
                   .port = 3001,
                   .tls = false,
                   .paired = true},
  };
}

tv::TvCapabilities some_capabilities() {
  return tv::TvCapabilities{.volume = true, .mute = true, .standby = true, .key = true, .pointer = true};
}

// statuses() embeds element 1, the filled one, so it must stay second.
std::vector<tv::TvStatus> tv_statuses() {
  return {
      tv::TvStatus{},
      tv::TvStatus{.connected = true,
                   .device = tv_devices()[1],
                   .capabilities = some_capabilities(),
                   .receiver_launched = true,
                   .last_error = "ssap: pairing refused"},
  };
}

// Element 3 must remain a ServerMode with a fingerprint: session_configs() copies it, and
// statuses() reads it through std::get, which throws std::bad_variant_access for a LanMode. Add
// new modes at the end.
std::vector<session::Mode> modes() {
  return {
      session::LanMode{},
      session::LanMode{.port = 9000, .tls = false, .static_dir = "/usr/share/lumora/receiver-web"},
      session::ServerMode{.url = "wss://signal.example:443/ws"},
      session::ServerMode{.url = "ws://10.0.0.5:8443/ws",
                          .fingerprint_sha256 =
                              "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
                              "89:AB:CD:EF:01:23:45:67:89",
                          .room = "123456"},
  };
}

std::vector<session::SessionConfig> session_configs() {
  std::vector<session::SessionConfig> out{session::SessionConfig::defaults()};
  session::SessionConfig full = session::SessionConfig::defaults();
  // The indexes here and below are unchecked, so each helper's list must keep at least that many
  // entries. The element is copied before the temporary vector is destroyed.
  full.mode = modes()[3];
  full.stream = stream_configs()[1];
  // Cyrillic text takes multi-byte characters through the JSON writer.
  full.device_name = "Кухня";
  full.tv = tv_devices()[1];
  full.tv_keystore = "/home/user/.config/lumora/lg-tv.json";
  full.es_stream_port = 9444;
  full.es_stream_tls = false;
  out.push_back(full);
  return out;
}

protocol::HelloPayload hello() {
  return protocol::HelloPayload{
      .platform = protocol::Platform::webos,
      .os_version = "6.0",
      .app_version = "1.2.0",
      .device_name = "Гостиная",
      .capabilities = {.transports = {protocol::Transport::webrtc},
                       .codecs = {protocol::VideoCodec::h264},
                       .control = {protocol::ControlCap::volume}},
  };
}

// The values are matched to fields by position, so reordering numeric fields in StatsPayload could
// still compile and silently shift the figures.
protocol::StatsPayload receiver_stats() {
  return protocol::StatsPayload{12.5, 7800, 0.125, 59.94, "hw", 180.0, protocol::CandidateType::host};
}

// The parse result is dereferenced without a check, so the literal must stay a valid UUID. Both
// peers share it; they differ in role, name and whether a platform is given.
std::vector<protocol::PeerInfo> peers() {
  const auto id = *lumora::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  return {{id, protocol::Role::pc, "pc"}, {id, protocol::Role::tv, "tv", protocol::Platform::androidtv}};
}

std::vector<session::Status> statuses() {
  session::Status full;
  full.signaling = "registered";
  full.ws_urls = {"wss://192.168.1.10:8443/ws", "wss://127.0.0.1:8443/ws"};
  full.receiver_urls = {"https://192.168.1.10:8443/?room=123456"};
  full.tls_fingerprint = std::get<session::ServerMode>(modes()[3]).fingerprint_sha256;
  full.room = "123456";
  full.pair_code = "123456";
  full.peer_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  full.peers = peers();
  full.receiver = hello();
  full.streaming = true;
  full.connection_state = "connected";
  full.stream = stream_stats();
  full.tv_stats = receiver_stats();
  full.tv = tv_statuses()[1];
  full.last_error = "signaling: closed";
  return {session::Status{}, full};
}

// Registered is listed twice, with its second value present and as nullopt, so the page's type has
// to accept both. The nested records come from the same helpers as their standalone samples.
std::vector<session::SessionEvent> every_event() {
  namespace ev = session::event;
  return {
      ev::Signaling{"connected"},
      ev::Registered{"123456", "123456", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      ev::Registered{"654321", std::nullopt, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      ev::Peers{peers()},
      ev::Hello{hello()},
      ev::StreamStarted{"vah264enc", true},
      ev::ConnectionState{"connecting"},
      ev::Stats{stream_stats()},
      ev::TvStats{receiver_stats()},
      ev::TvConnected{tv_devices()[0], some_capabilities()},
      ev::TvReceiverLaunched{"192.168.1.10", 8443, "123456"},
      ev::TvControlAck{*lumora::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                       protocol::ControlStatus::unsupported},
      ev::StreamStopped{"receiver-error: decoder"},
      ev::Error{"signaling connect wss://x/ws: refused"},
      ev::Stopped{},
  };
}

}  // namespace

int main() {
  Samples s;
  s.add("Region", std::vector{media::Region{-1920, -10, 1920, 1080}});
  s.add("CaptureSource", every_capture_source());
  s.add("AudioSource", every_audio_source());
  s.add("StreamConfig", stream_configs());
  s.add("StreamStats", std::vector{stream_stats(), media::StreamStats{}});
  // Kept in a variable because the same list is also embedded in the MediaEnvironment sample
  // below.
  const std::vector<media::EncoderInfo> encoders{{"vah264enc", true, 4}, {"x264enc", false, 5}};
  s.add("EncoderInfo", encoders);
  const media::Environment env{"GStreamer 1.22.0",       encoders, true, true, true, "linux",
                               platform::PlatformFacts{}};
  s.add("MediaEnvironment", std::vector{env, media::Environment{}});
  s.add("PlatformFacts",
        std::vector{platform::PlatformFacts{.wayland = true, .portal = true, .pipewire = true}});
  s.add("PlatformReport", platform_reports());
  // The element type is spelled out because it cannot be deduced from nested braces. The second
  // window omits the last two members, which then take their defaults.
  s.add("WindowInfo", std::vector<media::window::WindowInfo>{
                          {0x4a00007, "Терминал", 4242, std::string("kitty")}, {0x2e00003, "untitled"}});
  s.add("AudioApp", std::vector<media::appaudio::AudioApp>{
                        {4242, "Firefox", std::string("YouTube"), std::string("93"), true}, {17, "mpv"}});
  s.add("AudioDevice", std::vector<media::capture::AudioDevice>{
                           {"alsa_output.monitor", "Monitor of Built-in Audio", "pulse", true},
                           {"alsa_input.usb", "USB Microphone", "pulse", false}});
  s.add("TvDevice", tv_devices());
  s.add("TvCapabilities", std::vector{tv::TvCapabilities{}, some_capabilities()});
  s.add("TvStatus", tv_statuses());
  s.add("Mode", modes());
  s.add("SessionConfig", session_configs());
  s.add("Status", statuses());
  s.add("SessionEvent", every_event());
  // The fifth member comes in three forms, a text, an empty string and nullopt, so empty and
  // absent both appear in the output.
  s.add("Receiver",
        std::vector<session::receivers::Receiver>{
            {"Living room._lumora._tcp.local.", "Living room", "192.168.1.20", 47000, "androidtv", "1.2"},
            {"tv._lumora._tcp.local.", "tv", "fe80::1", 47001, std::string(), std::nullopt},
            {"x._lumora._tcp.local.", "x", "10.0.0.3", 1, std::nullopt, std::nullopt}});
  // The whole object is written in one call after every sample has been added, so an exception
  // thrown earlier in main leaves no half-written JSON from this call.
  std::puts(s.text().c_str());
  return 0;
}
