// The mDNS browser on the system's avahi-daemon (avahi-client over the D-Bus system bus), its
// callbacks running on avahi's own poll thread.
//
// Avahi reports a service once per interface and address family on which it is seen; each of
// those gets a resolver that stays open, so changed records are reported again, and that
// resolves an address of its own family. Everything it reports goes on the event channel as it
// is; collecting an instance's addresses is the discovery's job.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "lumora/core/log.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/session/mdns_browser.hpp"

namespace lumora::session::receivers {
namespace {

namespace ip = boost::asio::ip;
constexpr const char* kAvahiBrowserTarget = "lumora_session::receivers";

std::string fullname_of(const char* name, const char* type, const char* domain) {
  return utf8_lossy(fmt::format("{}.{}.{}.", name, type, domain));
}

std::optional<ip::address> address_of(const AvahiAddress& a, AvahiIfIndex interface) {
  if (a.proto == AVAHI_PROTO_INET) {
    std::array<unsigned char, 4> bytes;
    std::memcpy(bytes.data(), &a.data.ipv4.address, bytes.size());
    return ip::address_v4(bytes);
  }
  if (a.proto == AVAHI_PROTO_INET6) {
    std::array<unsigned char, 16> bytes;
    std::memcpy(bytes.data(), a.data.ipv6.address, bytes.size());
    ip::address_v6 v6(bytes);
    if (v6.is_link_local() && interface > 0) v6.scope_id(static_cast<unsigned>(interface));
    return v6;
  }
  return std::nullopt;
}

TxtEntries txt_entries(AvahiStringList* list) {
  TxtEntries out;
  for (AvahiStringList* l = list; l; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    out.emplace_back(utf8_lossy(key), value ? utf8_lossy(std::string_view(value, size)) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  return out;
}

class AvahiBrowser final : public Browser {
 public:
  ~AvahiBrowser() override { shutdown(); }

  Result<void> start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return fail("{}", avahi_strerror(AVAHI_ERR_NO_MEMORY));
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiBrowser::on_client,
                               this, &error);
    if (!client_) return fail("{}", avahi_strerror(error));
    return {};
  }

  Result<void> browse(std::string_view service_type) override {
    // "_lumora._tcp.local." is the type "_lumora._tcp" in the domain "local".
    std::string_view name = service_type;
    if (name.ends_with('.')) name.remove_suffix(1);
    const auto first = name.find('.');
    const auto second = first == std::string_view::npos ? first : name.find('.', first + 1);
    if (second == std::string_view::npos) return fail("{}", avahi_strerror(AVAHI_ERR_INVALID_SERVICE_TYPE));
    const std::string type(name.substr(0, second));
    const std::string domain(name.substr(second + 1));
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                         domain.c_str(), AvahiLookupFlags(0), &AvahiBrowser::on_browse, this);
    if (!browser_) return fail("{}", avahi_strerror(avahi_client_errno(client_)));
    if (avahi_threaded_poll_start(poll_) < 0) return fail("{}", avahi_strerror(AVAHI_ERR_FAILURE));
    return {};
  }

  SharedChannel<BrowserEvent> events() override { return events_; }

  // Once the poll thread has been joined no callback can run, so the callbacks may use `this`.
  void shutdown() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the browser and every resolver with it
    if (poll_) avahi_threaded_poll_free(poll_);
    client_ = nullptr;
    browser_ = nullptr;
    poll_ = nullptr;
    resolvers_.clear();
    events_->close();
  }

 private:
  // One open resolver: the service as the browser reported it.
  using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
  struct Resolver {
    AvahiBrowser* owner = nullptr;
    Key key;
    AvahiServiceResolver* handle = nullptr;
  };

  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    if (state != AVAHI_CLIENT_FAILURE) return;
    LUMORA_WARN(kAvahiBrowserTarget, "mDNS daemon lost",
                {"error", avahi_strerror(avahi_client_errno(client))});
    static_cast<AvahiBrowser*>(self)->events_->close();
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* self_ptr) {
    auto* self = static_cast<AvahiBrowser*>(self_ptr);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        Key key{interface, protocol, name, type, domain};
        auto [it, fresh] = self->resolvers_.try_emplace(key);
        if (!fresh) return;
        Resolver& r = it->second;
        r.owner = self;
        r.key = key;
        r.handle = avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain,
                                              protocol, AvahiLookupFlags(0), &AvahiBrowser::on_resolve, &r);
        if (!r.handle) {
          LUMORA_DEBUG(kAvahiBrowserTarget, "mDNS resolve refused", {"name", fullname_of(name, type, domain)},
                       {"error", avahi_strerror(avahi_client_errno(self->client_))});
          self->resolvers_.erase(it);
        }
        return;
      }
      case AVAHI_BROWSER_REMOVE: {
        auto it = self->resolvers_.find(Key{interface, protocol, name, type, domain});
        if (it != self->resolvers_.end()) {
          avahi_service_resolver_free(it->second.handle);
          self->resolvers_.erase(it);
        }
        self->events_->send(ServiceRemoved{fullname_of(name, type, domain), {interface, protocol}});
        return;
      }
      case AVAHI_BROWSER_FAILURE:
        LUMORA_WARN(kAvahiBrowserTarget, "mDNS browse ended",
                    {"error", avahi_strerror(avahi_client_errno(self->client_))});
        self->events_->close();
        return;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
    }
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char*, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* resolver_ptr) {
    auto* r = static_cast<Resolver*>(resolver_ptr);
    AvahiBrowser* self = r->owner;
    if (event != AVAHI_RESOLVER_FOUND) {
      // A resolver that failed (no answer from the host) is done; the browser reports the service
      // again should it come back.
      LUMORA_DEBUG(kAvahiBrowserTarget, "mDNS resolve failed", {"name", fullname_of(name, type, domain)},
                   {"error", avahi_strerror(avahi_client_errno(self->client_))});
      avahi_service_resolver_free(r->handle);
      const Key key = r->key;
      self->resolvers_.erase(key);
      return;
    }
    auto ip = address ? address_of(*address, interface) : std::nullopt;
    if (!ip) return;
    self->events_->send(
        ServiceResolved{fullname_of(name, type, domain), {interface, protocol}, *ip, port, txt_entries(txt)});
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<Key, Resolver> resolvers_;  // nodes stay put: each resolver's callback holds its own
  SharedChannel<BrowserEvent> events_ = make_channel<BrowserEvent>();
};

}  // namespace

Result<std::unique_ptr<Browser>> start_avahi_browser() {
  auto browser = std::make_unique<AvahiBrowser>();
  if (auto started = browser->start(); !started) return fail(std::move(started.error()));
  return std::unique_ptr<Browser>(std::move(browser));
}

const std::string* txt_value(const TxtEntries& txt, std::string_view key) {
  for (const auto& [k, v] : txt)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace lumora::session::receivers
