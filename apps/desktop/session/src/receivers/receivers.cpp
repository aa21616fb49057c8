// Receiver discovery: what the mDNS browser reports, turned into one `Receiver` per instance.

#include "lumora/session/receivers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "lumora/core/async_channel.hpp"
#include "lumora/core/log.hpp"
#include "receivers/address.hpp"

namespace lumora::session::receivers {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

constexpr const char* kReceiversTarget = "lumora_session::receivers";

// 0: routable IPv4; 1: IPv4 loopback or link-local; 2: IPv6.
int rank(const ip::address& a) {
  if (!a.is_v4()) return 2;
  const auto bytes = a.to_v4().to_bytes();
  return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) ? 1 : 0;
}

// Keeps a missing key apart from an empty value: the first gives nothing, the second an empty
// string.
std::optional<std::string> txt_text(const TxtEntries& txt, std::string_view key) {
  if (const std::string* value = txt_value(txt, key)) return *value;
  return std::nullopt;
}

}  // namespace

std::optional<ip::address> pick_address(std::span<const ip::address> addresses) {
  const ip::address* best = nullptr;
  for (const ip::address& a : addresses)
    if (!best || rank(a) < rank(*best)) best = &a;
  if (!best) return std::nullopt;
  return without_scope(*best);
}

// With the type "_lumora._tcp.local.", "Salon TV._lumora._tcp.local." loses the suffix, then the
// dot left behind, and becomes "Salon TV". A name of another type, or one with nothing before the
// type, is returned whole.
std::string display_name(std::string_view fullname) {
  std::string_view label = fullname;
  if (!label.ends_with(kServiceType)) return std::string(fullname);
  label.remove_suffix(kServiceType.size());
  while (label.ends_with('.')) label.remove_suffix(1);
  return std::string(label.empty() ? fullname : label);
}

void Discovery::on_event(const BrowserEvent& event) {
  if (const auto* resolved = std::get_if<ServiceResolved>(&event)) on_resolved(*resolved);
  if (const auto* removed = std::get_if<ServiceRemoved>(&event)) on_removed(*removed);
}

void Discovery::on_resolved(const ServiceResolved& resolved) {
  auto& lookups = addresses_[resolved.fullname];
  // There is one entry per source, so a repeated report replaces that source's address instead of
  // leaving the stale one in the choice.
  auto same = std::ranges::find(lookups, resolved.source, &Lookup::source);
  if (same != lookups.end())
    same->address = resolved.address;
  else
    lookups.push_back({resolved.source, resolved.address});

  std::vector<ip::address> all;
  all.reserve(lookups.size());
  for (const Lookup& l : lookups) all.push_back(l.address);
  auto chosen = pick_address(all);
  if (!chosen) return;

  Receiver receiver{resolved.fullname, display_name(resolved.fullname),    chosen->to_string(),
                    resolved.port,     txt_text(resolved.txt, "platform"), txt_text(resolved.txt, "ver")};
  LUMORA_DEBUG(kReceiversTarget, "mDNS receiver resolved", {"id", receiver.id}, {"host", receiver.host},
               {"port", receiver.port});
  // The newest report replaces the whole record, so port and TXT values come from it, while the
  // host is picked from all sources known for the instance.
  std::erase_if(list_, [&](const Receiver& r) { return r.id == receiver.id; });
  list_.push_back(std::move(receiver));
}

// A lookup that went away no longer adds its address; the receiver stays listed.
void Discovery::on_removed(const ServiceRemoved& removed) {
  auto it = addresses_.find(removed.fullname);
  if (it == addresses_.end()) return;
  std::erase_if(it->second, [&](const Lookup& l) { return l.source == removed.source; });
  if (it->second.empty()) addresses_.erase(it);
}

// Moves the list out, which is why it can be called only on an expiring object. Receivers of the
// same name stay in the order of their latest report.
std::vector<Receiver> Discovery::take_sorted() && {
  std::ranges::stable_sort(list_, {}, &Receiver::name);
  return std::move(list_);
}

std::chrono::milliseconds capped_window(std::chrono::milliseconds window) {
  // A negative window becomes zero, which makes `discover` return without reading an event.
  return std::clamp(window, std::chrono::milliseconds::zero(), kMaxDiscoveryWindow);
}

std::chrono::milliseconds discovery_window(std::uint64_t millis) {
  const auto most = static_cast<std::uint64_t>(kMaxDiscoveryWindow.count());
  // The cap comes before the cast: the largest 64-bit value would otherwise turn into -1, and a
  // huge request would end up as an empty window.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, most)));
}

asio::awaitable<Result<std::vector<Receiver>>> discover(std::chrono::milliseconds window) {
  co_return co_await discover(window, start_avahi_browser);
}

// Fails only if the browser cannot start or refuses the browse. After that it feeds events to
// `Discovery` until the window closes, and a browser that ends early just shortens the list.
asio::awaitable<Result<std::vector<Receiver>>> discover(std::chrono::milliseconds window,
                                                        const BrowserFactory& start_browser) {
  auto started = start_browser();
  if (!started) co_return fail(std::move(started.error()).context("mDNS недоступен"));
  std::unique_ptr<Browser> browser = std::move(*started);
  if (auto browsing = browser->browse(kServiceType); !browsing)
    co_return fail(std::move(browsing.error()).context("mDNS browse"));

  // The window counts from the accepted browse: starting the browser is not part of it.
  const auto deadline = std::chrono::steady_clock::now() + capped_window(window);
  auto executor = co_await asio::this_coro::executor;
  auto notify = std::make_shared<Notify>(executor);
  auto events = browser->events();
  events->set_waker(notify);
  asio::steady_timer timer(executor, deadline);
  // The handler shares ownership of `notify` because a cancelled wait still completes later,
  // possibly after this coroutine has finished.
  timer.async_wait([notify](boost::system::error_code) { notify->wake(); });

  Discovery discovery;
  // The clock is read before each event, so a steady stream of reports cannot stretch the window.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto event = events->try_recv()) {
      discovery.on_event(*event);
      continue;
    }
    // A closed and emptied channel brings nothing more, for example after the daemon was lost, so
    // waiting out the window would be pointless.
    if (events->drained()) break;
    if (!co_await notify->wait()) break;
  }
  timer.cancel();
  events->set_waker(nullptr);
  browser->shutdown();
  co_return std::move(discovery).take_sorted();
}

}  // namespace lumora::session::receivers
