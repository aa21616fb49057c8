#pragma once
// Receiver applications on the local network: found over mDNS/DNS-SD under "_lumora._tcp.local.",
// and invited into a session over TCP with one JSON line each way.
//
// Discovery reads the mDNS library through the `Browser` seam (mdns_browser.hpp); everything it
// does with what the library reports (collecting an instance's addresses, the address choice, the
// display name, one entry per instance, the order, the deadline) lives here, where tests drive it
// with scripted browsers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/protocol/record.hpp"
#include "lumora/session/mdns_browser.hpp"

namespace lumora::session::receivers {

inline constexpr std::string_view kServiceType = "_lumora._tcp.local.";

// Search windows beyond this are cut to it, so that no requested length can overflow a clock.
inline constexpr std::chrono::milliseconds kMaxDiscoveryWindow = std::chrono::hours(24);

// One receiver found on the network.
struct Receiver {
  std::string id;                       // the instance's full name, "Kitchen._lumora._tcp.local."
  std::string name;                     // display_name(id)
  std::string host;                     // pick_address as text: no scope, no brackets
  std::uint16_t port = 0;               // where it takes invitations
  std::optional<std::string> platform;  // TXT "platform", free text
  std::optional<std::string> version;   // TXT "ver"
  friend bool operator==(const Receiver&, const Receiver&) = default;
};

constexpr auto describe(json::Tag<Receiver>) {
  using R = Receiver;
  return json::record<R>("Receiver", json::field("id", &R::id), json::field("name", &R::name),
                         json::field("host", &R::host), json::field("port", &R::port),
                         json::field("platform", &R::platform), json::field("version", &R::version))
      .skip_unknown_keys();
}

// The one address to contact: a routable IPv4 address first, then loopback and link-local IPv4,
// then IPv6; the first of its rank in the given order. IPv6 addresses lose their scope.
std::optional<boost::asio::ip::address> pick_address(std::span<const boost::asio::ip::address> addresses);

// The instance label: the full name without "_lumora._tcp.local." and trailing dots; the full name
// itself when that suffix is missing (exact bytes) or nothing is left.
std::string display_name(std::string_view fullname);

// What one discovery has seen: each instance's addresses as its lookups report them, and the list
// of receivers in the order of their last resolution, one entry per full name.
class Discovery {
 public:
  void on_event(const BrowserEvent& event);
  const std::vector<Receiver>& receivers() const { return list_; }
  // The list sorted by name (bytewise, stable).
  std::vector<Receiver> take_sorted() &&;

 private:
  void on_resolved(const ServiceResolved& resolved);
  void on_removed(const ServiceRemoved& removed);

  struct Lookup {
    LookupSource source;
    boost::asio::ip::address address;
  };
  std::map<std::string, std::vector<Lookup>> addresses_;  // by full name, in order of first report
  std::vector<Receiver> list_;
};

// `window` cut to kMaxDiscoveryWindow; negative windows count as zero.
std::chrono::milliseconds capped_window(std::chrono::milliseconds window);
// The window for a number of milliseconds as the interface gives it (any unsigned value).
std::chrono::milliseconds discovery_window(std::uint64_t millis);

// Browses for `window` (counted from the accepted browse request; capped) or until the browser's
// event stream ends, and answers the receivers resolved meanwhile, sorted by name. Fails with
// "mDNS недоступен: {}" when the browser cannot start and "mDNS browse: {}" when it refuses the
// browse. The first form uses the system's mDNS daemon (avahi).
boost::asio::awaitable<Result<std::vector<Receiver>>> discover(std::chrono::milliseconds window);
boost::asio::awaitable<Result<std::vector<Receiver>>> discover(std::chrono::milliseconds window,
                                                               const BrowserFactory& start_browser);

// --- invitation line --------------------------------------------------------------------------

// The line the desktop sends to a receiver.
struct Invite {
  std::uint32_t v = 1;
  std::string code;
  std::string host;  // the desktop's address on the connection; filled in by `invite` when empty
  std::uint16_t port = 0;
  std::string room;
  bool tls = false;
  std::optional<std::string> name;
  friend bool operator==(const Invite&, const Invite&) = default;
};

constexpr auto describe(json::Tag<Invite>) {
  using R = Invite;
  return json::record<R>("Invite", json::field("v", &R::v), json::field("code", &R::code),
                         json::field("host", &R::host), json::field("port", &R::port),
                         json::field("room", &R::room), json::field("tls", &R::tls),
                         json::field("name", &R::name));
}

// The line a receiver answers with.
struct InviteReply {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  friend bool operator==(const InviteReply&, const InviteReply&) = default;
};

constexpr auto describe(json::Tag<InviteReply>) {
  using R = InviteReply;
  return json::record<R>("InviteReply", json::field("ok", &R::ok), json::field("error", &R::error),
                         json::field("name", &R::name), json::field("platform", &R::platform))
      .skip_unknown_keys();
}

// A reply line may hold at most this many bytes before its line feed.
inline constexpr std::size_t kMaxReplyLine = 4096;

// Reads the reply line as the receiver sent it (white space trimmed at both ends, exactly one
// JSON value). The error text is the decoder's.
json::Expected<InviteReply> decode_reply(std::string_view line);

// Connects to `receiver`, sends `invite` as one line (with the connection's local address as
// `host` when it is empty) and reads one line back, all within `limit`. Failure texts:
// "телевизор {} не ответил за {}", "телевизор {}: {}", "непонятный ответ телевизора «{}»: {}".
boost::asio::awaitable<Result<InviteReply>> invite(boost::asio::ip::tcp::endpoint receiver, Invite invite,
                                                   std::chrono::milliseconds limit);

// "{host}:{port}" read as a socket address: "a.b.c.d:port" or "[v6]:port". The error text is
// "invalid socket address syntax".
expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

// A socket address as the failure texts show it: "a.b.c.d:port", "[v6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace lumora::session::receivers
