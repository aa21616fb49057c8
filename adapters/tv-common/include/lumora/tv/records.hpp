#pragma once
// The records that carry an LG webOS TV through the system: `TvDevice` names a TV (found by the
// network search or typed in by the user), `TvCapabilities` says which groups of remote commands
// the connected TV accepts, `TvStatus` is the TV part of the session's status.
//
// JSON (through the record toolkit, lumora/protocol/record.hpp):
//   TvDevice        {"id","host","description","port","tls","paired"}; the three optional keys are
//                   left out when absent and read null as absent; unknown keys are ignored; the
//                   six-element array form is read as well. Read with json::decode_text (or a tree
//                   parsed with keep_duplicates) to refuse repeated keys.
//   TvCapabilities  all eight flags, always written.
//   TvStatus        {"connected","device","capabilities","receiver_launched","last_error"}; "device"
//                   and "last_error" left out when absent.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lumora/protocol/record.hpp"
#include "lumora/tv/ssap_config.hpp"

namespace lumora::tv {

struct TvDevice {
  // Identity of the TV and the key of its stored credentials: the discovery device id, or what
  // the interface chose for a TV entered by hand.
  std::string id;
  // Host name or IP address literal (IPv6 without brackets).
  std::string host;
  // Free text for the user; from the search, the SERVER header of the TV's answer.
  std::optional<std::string> description;
  // Explicit SSAP port; when absent it follows from `tls`.
  std::optional<std::uint16_t> port;
  // SSAP over TLS; absent counts as TLS.
  std::optional<bool> tls;
  // Whether a client key was stored for `id` when the record was made. Informational only.
  bool paired = false;

  // The SSAP settings for this TV, without a stored fingerprint: 3001 with TLS (`tls` true or
  // absent), 3000 without, an explicit `port` always wins.
  SsapConfig ssap_config() const;

  friend bool operator==(const TvDevice&, const TvDevice&) = default;
};

constexpr auto describe(json::Tag<TvDevice>) {
  using R = TvDevice;
  return json::record<R>("TvDevice", json::field("id", &R::id), json::field("host", &R::host),
                         json::field("description", &R::description), json::field("port", &R::port),
                         json::field("tls", &R::tls), json::field("paired", &R::paired))
      .skip_unknown_keys();
}

// Which groups of remote commands the connected TV accepts; all false until a probe.
struct TvCapabilities {
  bool volume = false;   // volume-set, volume-up, volume-down
  bool mute = false;     // mute, unmute
  bool standby = false;  // standby
  bool input = false;    // input
  bool launch = false;   // launch
  bool key = false;      // key
  bool pointer = false;  // pointer
  bool text = false;     // text

  // "TvCapabilities { volume: true, mute: true, standby: true, ... }". Braces and colons, unlike the
  // other records' form (lumora/core/debug_text.hpp): the log line "телевизор подключён" is fixed to
  // this one.
  std::string debug() const;

  friend bool operator==(const TvCapabilities&, const TvCapabilities&) = default;
};

constexpr auto describe(json::Tag<TvCapabilities>) {
  using R = TvCapabilities;
  return json::record<R>("TvCapabilities", json::field("volume", &R::volume), json::field("mute", &R::mute),
                         json::field("standby", &R::standby), json::field("input", &R::input),
                         json::field("launch", &R::launch), json::field("key", &R::key),
                         json::field("pointer", &R::pointer), json::field("text", &R::text))
      .skip_unknown_keys();
}

// The TV part of the session's status. A value-initialised record is the initial one: not
// connected, no device, no capabilities, receiver not launched, no error.
struct TvStatus {
  bool connected = false;
  std::optional<TvDevice> device;  // the TV of the last successful connection
  TvCapabilities capabilities;     // result of the last probe
  bool receiver_launched = false;  // during this connection
  std::optional<std::string> last_error;

  friend bool operator==(const TvStatus&, const TvStatus&) = default;
};

constexpr auto describe(json::Tag<TvStatus>) {
  using R = TvStatus;
  return json::record<R>("TvStatus", json::field("connected", &R::connected),
                         json::field("device", &R::device), json::field("capabilities", &R::capabilities),
                         json::field("receiver_launched", &R::receiver_launched),
                         json::field("last_error", &R::last_error))
      .skip_unknown_keys();
}

}  // namespace lumora::tv

template <>
struct fmt::formatter<lumora::tv::TvCapabilities> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumora::tv::TvCapabilities& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.debug(), ctx);
  }
};
