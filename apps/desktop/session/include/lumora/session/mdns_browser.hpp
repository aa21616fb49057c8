#pragma once
// The seam between receiver discovery and the mDNS/DNS-SD library. A `Browser` browses one service
// type and reports, on its event channel, each lookup that resolved an instance (one address from
// one interface and address family, as avahi reports them) and each lookup that went away. The
// channel is closed when the browser's stream of events ends (the daemon went away, the browse
// failed). `start_avahi_browser` is the real one, on the system's avahi-daemon over D-Bus.

#include <boost/asio/ip/address.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/core/channel.hpp"
#include "lumora/core/error.hpp"

namespace lumora::session::receivers {

// Which lookup of the library a report comes from: an instance is looked up once per interface and
// address family on which it is seen.
struct LookupSource {
  int interface = 0;
  int protocol = 0;
  friend auto operator<=>(const LookupSource&, const LookupSource&) = default;
};

// TXT entries in the order the library gives them; an entry without "=" has an empty value.
using TxtEntries = std::vector<std::pair<std::string, std::string>>;

struct ServiceResolved {
  std::string fullname;  // "Kitchen._lumora._tcp.local."
  LookupSource source;
  boost::asio::ip::address address;  // IPv6 link-local addresses carry their scope
  std::uint16_t port = 0;
  TxtEntries txt;
};

struct ServiceRemoved {
  std::string fullname;
  LookupSource source;
};

using BrowserEvent = std::variant<ServiceResolved, ServiceRemoved>;

class Browser {
 public:
  virtual ~Browser() = default;
  // Starts browsing `service_type` ("_lumora._tcp.local."); the error is the library's text.
  virtual Result<void> browse(std::string_view service_type) = 0;
  virtual SharedChannel<BrowserEvent> events() = 0;
  // Stops browsing and releases the library's resources; no event follows.
  virtual void shutdown() = 0;
};

// Starts a browser; the error is the library's text.
using BrowserFactory = std::function<Result<std::unique_ptr<Browser>>()>;

Result<std::unique_ptr<Browser>> start_avahi_browser();

// The first value of `key` in `txt` (exact bytes), or nothing.
const std::string* txt_value(const TxtEntries& txt, std::string_view key);

}  // namespace lumora::session::receivers
