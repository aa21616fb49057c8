#pragma once
// The records between the desktop shell and the cast session runtime:
//   SessionConfig (with Mode)  what a session starts from; read from and written to JSON;
//   Status                     the session's state as one snapshot; written (every key, absent
//                              values as null);
//   SessionEvent               what the run task reports, tagged by "event"; written;
//   Cmd                        what the `Session` handle queues for the run task; no JSON form.
//
//   auto config = json::decode<SessionConfig>(value, json::kInterface);
//   std::string text = json::to_json(SessionConfig::defaults());

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumora/media/stats.hpp"
#include "lumora/media/stream_config.hpp"
#include "lumora/protocol/payloads.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/tv/records.hpp"

namespace lumora::session {

// --- SessionConfig -------------------------------------------------------------------------------

// The in-process signaling server on all IPv4 interfaces.
struct LanMode {
  std::uint16_t port = 8443;
  bool tls = true;
  // Served for every path that is not one of the server's routes: the receiver web page.
  std::optional<std::string> static_dir;
  friend bool operator==(const LanMode&, const LanMode&) = default;
};

// A signaling server elsewhere.
struct ServerMode {
  std::string url;  // "ws://..." or "wss://..."
  // The certificate the server must present (95-character SHA-256 form).
  std::optional<std::string> fingerprint_sha256;
  // The room to ask for when registering.
  std::optional<std::string> room;
  friend bool operator==(const ServerMode&, const ServerMode&) = default;
};

// JSON: {"mode":"lan","port":8443,"tls":true,"static_dir":null} or
// {"mode":"server","url":"wss://...","fingerprint_sha256":null,"room":null}.
using Mode = std::variant<LanMode, ServerMode>;

struct SessionConfig {
  Mode mode;
  media::StreamConfig stream;
  std::string device_name;
  // A TV to take control of once the session is registered; the key is left out when absent.
  std::optional<tv::TvDevice> tv;
  // A file that keeps the TV credentials instead of the default store; left out when absent.
  std::optional<std::string> tv_keystore;
  std::uint16_t es_stream_port = 8444;
  bool es_stream_tls = true;

  // LAN mode on 8443 with TLS, the screen of display 0 without sound at 60 fps and 8000 kbit/s,
  // the device name from COMPUTERNAME, else HOSTNAME, else "Lumora PC" (read at every call), no
  // TV, es-stream on 8444 with TLS.
  static SessionConfig defaults();

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// COMPUTERNAME when set and valid UTF-8, else HOSTNAME under the same rule; an empty value found
// that way, or none, gives "Lumora PC".
std::string default_device_name();

constexpr auto describe(json::Tag<LanMode>) {
  using R = LanMode;
  return json::variant_record<R>("Mode::Lan", json::field("port", &R::port), json::field("tls", &R::tls),
                                 json::field("static_dir", &R::static_dir).null_when_absent())
      .skip_unknown_keys();
}
constexpr auto describe(json::Tag<ServerMode>) {
  using R = ServerMode;
  return json::variant_record<R>("Mode::Server", json::field("url", &R::url),
                                 json::field("fingerprint_sha256", &R::fingerprint_sha256).null_when_absent(),
                                 json::field("room", &R::room).null_when_absent())
      .skip_unknown_keys();
}
constexpr auto describe(json::Tag<Mode>) { return json::tagged<Mode>("mode", "Mode", "lan", "server"); }

constexpr auto describe(json::Tag<SessionConfig>) {
  using R = SessionConfig;
  return json::record<R>("SessionConfig", json::field("mode", &R::mode), json::field("stream", &R::stream),
                         json::field("device_name", &R::device_name), json::field("tv", &R::tv),
                         json::field("tv_keystore", &R::tv_keystore),
                         json::field("es_stream_port", &R::es_stream_port).or_default(),
                         json::field("es_stream_tls", &R::es_stream_tls).or_default())
      .skip_unknown_keys();
}

// --- Status --------------------------------------------------------------------------------------

struct Status {
  // "starting", then "connected", "registered", "closed", "stopped".
  std::string signaling = "starting";
  std::vector<std::string> ws_urls;        // where receivers reach the signaling server
  std::vector<std::string> receiver_urls;  // the receiver page, LAN mode only
  std::optional<std::string> tls_fingerprint;
  std::optional<std::string> room;
  std::optional<std::string> pair_code;
  std::optional<std::string> peer_id;  // hyphenated lower-case UUID
  std::vector<protocol::PeerInfo> peers;
  std::optional<protocol::HelloPayload> receiver;  // the receiver being served
  bool streaming = false;
  std::string connection_state;
  std::optional<media::StreamStats> stream;        // the latest sender statistics
  std::optional<protocol::StatsPayload> tv_stats;  // the latest receiver statistics
  tv::TvStatus tv;
  std::optional<std::string> last_error;
  // `Session::id` of the session this is the state of: tells a late answer about an ended session
  // from one about the running session.
  std::uint64_t session_id = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

constexpr auto describe(json::Tag<Status>) {
  using R = Status;
  return json::record<R>(
      "Status", json::field("signaling", &R::signaling), json::field("ws_urls", &R::ws_urls),
      json::field("receiver_urls", &R::receiver_urls),
      json::field("tls_fingerprint", &R::tls_fingerprint).null_when_absent(),
      json::field("room", &R::room).null_when_absent(),
      json::field("pair_code", &R::pair_code).null_when_absent(),
      json::field("peer_id", &R::peer_id).null_when_absent(), json::field("peers", &R::peers),
      json::field("receiver", &R::receiver).null_when_absent(), json::field("streaming", &R::streaming),
      json::field("connection_state", &R::connection_state),
      json::field("stream", &R::stream).null_when_absent(),
      json::field("tv_stats", &R::tv_stats).null_when_absent(), json::field("tv", &R::tv),
      json::field("last_error", &R::last_error).null_when_absent(),
      json::field("session_id", &R::session_id));
}

// --- SessionEvent --------------------------------------------------------------------------------

namespace event {

struct Signaling {
  std::string state;
  friend bool operator==(const Signaling&, const Signaling&) = default;
};
struct Registered {
  std::string room;
  std::optional<std::string> pair_code;
  std::string peer_id;
  friend bool operator==(const Registered&, const Registered&) = default;
};
struct Peers {
  std::vector<protocol::PeerInfo> peers;
  friend bool operator==(const Peers&, const Peers&) = default;
};
struct Hello {
  protocol::HelloPayload hello;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct StreamStarted {
  std::string encoder;
  bool hardware = false;
  friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
};
struct ConnectionState {
  std::string state;
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};
struct Stats {
  media::StreamStats stream;
  friend bool operator==(const Stats&, const Stats&) = default;
};
struct TvStats {
  protocol::StatsPayload stats;
  friend bool operator==(const TvStats&, const TvStats&) = default;
};
struct TvConnected {
  tv::TvDevice device;
  tv::TvCapabilities capabilities;
  friend bool operator==(const TvConnected&, const TvConnected&) = default;
};
struct TvReceiverLaunched {
  std::string host;
  std::uint16_t port = 0;
  std::string room;
  friend bool operator==(const TvReceiverLaunched&, const TvReceiverLaunched&) = default;
};
struct TvControlAck {
  Uuid request_id;
  protocol::ControlStatus status{};
  friend bool operator==(const TvControlAck&, const TvControlAck&) = default;
};
struct StreamStopped {
  std::string reason;
  friend bool operator==(const StreamStopped&, const StreamStopped&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
// Always the last event of a session.
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

}  // namespace event

// JSON: one object whose first key "event" holds the tag ("signaling", "registered", "peers",
// "hello", "stream-started", "connection-state", "stats", "tv-stats", "tv-connected",
// "tv-receiver-launched", "tv-control-ack", "stream-stopped", "error", "stopped"), then the fields.
using SessionEvent = std::variant<event::Signaling, event::Registered, event::Peers, event::Hello,
                                  event::StreamStarted, event::ConnectionState, event::Stats, event::TvStats,
                                  event::TvConnected, event::TvReceiverLaunched, event::TvControlAck,
                                  event::StreamStopped, event::Error, event::Stopped>;

// The event's tag, e.g. "tv-connected".
std::string_view event_name(const SessionEvent& event);

namespace event {

template <class R, class... F>
constexpr auto variant(std::string_view name, F... fields) {
  return json::variant_record<R>(name, fields...);
}

constexpr auto describe(json::Tag<Signaling>) {
  return variant<Signaling>("SessionEvent::Signaling", json::field("state", &Signaling::state));
}
constexpr auto describe(json::Tag<Registered>) {
  using R = Registered;
  return variant<R>("SessionEvent::Registered", json::field("room", &R::room),
                    json::field("pair_code", &R::pair_code).null_when_absent(),
                    json::field("peer_id", &R::peer_id));
}
constexpr auto describe(json::Tag<Peers>) {
  return variant<Peers>("SessionEvent::Peers", json::field("peers", &Peers::peers));
}
constexpr auto describe(json::Tag<Hello>) {
  return variant<Hello>("SessionEvent::Hello", json::field("hello", &Hello::hello));
}
constexpr auto describe(json::Tag<StreamStarted>) {
  using R = StreamStarted;
  return variant<R>("SessionEvent::StreamStarted", json::field("encoder", &R::encoder),
                    json::field("hardware", &R::hardware));
}
constexpr auto describe(json::Tag<ConnectionState>) {
  return variant<ConnectionState>("SessionEvent::ConnectionState",
                                  json::field("state", &ConnectionState::state));
}
constexpr auto describe(json::Tag<Stats>) {
  return variant<Stats>("SessionEvent::Stats", json::field("stream", &Stats::stream));
}
constexpr auto describe(json::Tag<TvStats>) {
  return variant<TvStats>("SessionEvent::TvStats", json::field("stats", &TvStats::stats));
}
constexpr auto describe(json::Tag<TvConnected>) {
  using R = TvConnected;
  return variant<R>("SessionEvent::TvConnected", json::field("device", &R::device),
                    json::field("capabilities", &R::capabilities));
}
constexpr auto describe(json::Tag<TvReceiverLaunched>) {
  using R = TvReceiverLaunched;
  return variant<R>("SessionEvent::TvReceiverLaunched", json::field("host", &R::host),
                    json::field("port", &R::port), json::field("room", &R::room));
}
constexpr auto describe(json::Tag<TvControlAck>) {
  using R = TvControlAck;
  return variant<R>("SessionEvent::TvControlAck", json::field("request_id", &R::request_id),
                    json::field("status", &R::status));
}
constexpr auto describe(json::Tag<StreamStopped>) {
  return variant<StreamStopped>("SessionEvent::StreamStopped", json::field("reason", &StreamStopped::reason));
}
constexpr auto describe(json::Tag<Error>) {
  return variant<Error>("SessionEvent::Error", json::field("message", &Error::message));
}
constexpr auto describe(json::Tag<SessionEvent>) {
  return json::tagged<SessionEvent>("event", "SessionEvent", "signaling", "registered", "peers", "hello",
                                    "stream-started", "connection-state", "stats", "tv-stats", "tv-connected",
                                    "tv-receiver-launched", "tv-control-ack", "stream-stopped", "error",
                                    "stopped");
}

}  // namespace event

// --- Cmd -----------------------------------------------------------------------------------------

namespace cmd {

struct Stop {};
struct RequestKeyframe {};
struct Control {
  protocol::ControlPayload control;
};
struct ConnectTv {
  tv::TvDevice device;
};
struct DisconnectTv {};
struct TvControl {
  protocol::ControlPayload control;
};

}  // namespace cmd

using Cmd = std::variant<cmd::Stop, cmd::RequestKeyframe, cmd::Control, cmd::ConnectTv, cmd::DisconnectTv,
                         cmd::TvControl>;

}  // namespace lumora::session
