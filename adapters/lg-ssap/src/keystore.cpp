#include "lumora/lg_ssap/keystore.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "lumora/core/app.hpp"
#include "lumora/core/env.hpp"
#include "lumora/core/fd.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/private_file.hpp"
#include "lumora/core/text.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/glib/handle.hpp"
#include "lumora/protocol/json.hpp"

namespace lumora::lg_ssap {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeystoreTarget = "lumora_lg_ssap::keystore";

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// --- the record ------------------------------------------------------------------------------

std::string TvCredentials::to_json() const { return json::to_json(*this); }

Result<TvCredentials> TvCredentials::from_json(std::string_view text) {
  auto r = json::decode_text<TvCredentials>(text, json::kText);
  if (!r) return fail(r.error().to_error());
  return std::move(*r);
}

// --- the Secret Service ----------------------------------------------------------------------

namespace {

using glib::GErrorPtr;
using glib::HashTablePtr;
using glib::ObjectPtr;
using glib::Owned;
using ItemList = glib::ObjectListPtr;

// One Secret Service exchange at a time in the whole process: concurrent prompts and half-done
// replacements of one item are never wanted.
std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}

const SecretSchema* schema() {
  // Items are matched by the three attributes only, not by the schema name, so records stored by
  // other clients under the same attributes are found too.
  static const std::string name = std::string(kAppId) + ".TvCredentials";
  static const SecretSchema s = {name.c_str(),
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

// The attribute table for one device; it points into `service` and `device`, which must outlive it.
HashTablePtr attributes(const std::string& service, const std::string& device) {
  HashTablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("username"), const_cast<char*>(device.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("target"), const_cast<char*>("default"));
  return t;
}

// Cancels the exchange that uses `cancellable()` once `limit` has passed.
class Bound {
 public:
  explicit Bound(std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(g_cancellable_new()), watchdog_([this](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, limit_, [] { return false; });
          if (!stop.stop_requested()) {
            timed_out_ = true;
            g_cancellable_cancel(cancellable_.get());
          }
        }) {}

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The error of a failed exchange: the service's own text, or the time-out.
  Error error(GError* raw) const {
    GErrorPtr err(raw);
    if (timed_out_)
      return Error::format("the Secret Service did not answer within {}", duration_text(limit_));
    return Error(err ? err->message : "Secret Service call failed");
  }

 private:
  std::chrono::milliseconds limit_;
  ObjectPtr<GCancellable> cancellable_;
  std::atomic<bool> timed_out_ = false;
  std::jthread watchdog_;  // last: stopped and joined before the rest goes
};

// Every item under `attrs`, found in one exchange within `bound`.
Result<ItemList> search_items(GHashTable* attrs, SecretSearchFlags flags, const Bound& bound) {
  GError* err = nullptr;
  ObjectPtr<SecretService> ss(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, bound.cancellable(), &err));
  if (!ss) return fail(bound.error(err));
  ItemList items(secret_service_search_sync(ss.get(), schema(), attrs, flags, bound.cancellable(), &err));
  if (err) return fail(bound.error(err));
  return items;
}

// The secret stored under `attrs` (nothing when there is none), found in one exchange within `bound`.
Result<Owned<gchar, secret_password_free>> lookup_secret(GHashTable* attrs, const Bound& bound) {
  GError* err = nullptr;
  Owned<gchar, secret_password_free> secret(
      secret_password_lookupv_sync(schema(), attrs, bound.cancellable(), &err));
  if (err) return fail(bound.error(err));
  return secret;
}

}  // namespace

std::string SystemKeyStore::service() { return std::string(kAppId) + ".lg"; }

Result<std::map<std::string, TvCredentials>> KeyStore::load_many(std::span<const std::string> device_ids) {
  std::map<std::string, TvCredentials> found;
  for (const auto& id : device_ids) {
    auto stored = load(id);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) found.insert_or_assign(id, std::move(**stored));
  }
  return found;
}

Result<std::map<std::string, TvCredentials>> SystemKeyStore::load_many(
    std::span<const std::string> device_ids) {
  std::map<std::string, TvCredentials> found;
  if (device_ids.empty()) return found;
  const std::string service = SystemKeyStore::service();
  HashTablePtr attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs.get(), const_cast<char*>("target"), const_cast<char*>("default"));
  const std::set<std::string_view> wanted(device_ids.begin(), device_ids.end());
  std::lock_guard lock(service_mutex());
  Bound bound(timeout_);
  auto items = search_items(
      attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      bound);
  if (!items) return fail(std::move(items.error()));
  for (GList* i = items->get(); i; i = i->next) {
    auto* item = SECRET_ITEM(i->data);
    HashTablePtr item_attrs(secret_item_get_attributes(item));
    const auto* device = static_cast<const char*>(g_hash_table_lookup(item_attrs.get(), "username"));
    if (!device || !wanted.contains(device) || found.contains(device)) continue;
    Owned<SecretValue, secret_value_unref> value(secret_item_get_secret(item));
    const char* text = value ? secret_value_get_text(value.get()) : nullptr;
    if (!text) continue;
    // As for one record: one that does not decode is left out, and what it holds is not shown.
    if (auto record = TvCredentials::from_json(text)) found.emplace(device, std::move(*record));
  }
  return found;
}

Result<std::optional<TvCredentials>> SystemKeyStore::load(std::string_view device_id) {
  const std::string service = SystemKeyStore::service(), device(device_id);
  std::lock_guard lock(service_mutex());
  Bound bound(timeout_);
  auto secret = lookup_secret(attributes(service, device).get(), bound);
  if (!secret) return fail(std::move(secret.error()));
  if (!*secret) return std::nullopt;
  // The decoder's text quotes what it found, and that may be a secret.
  auto record = TvCredentials::from_json(secret->get());
  if (!record) return fail("record unreadable");
  return std::optional<TvCredentials>(std::move(*record));
}

Result<> SystemKeyStore::save(std::string_view device_id, const TvCredentials& credentials) {
  const std::string service = SystemKeyStore::service(), device(device_id);
  const std::string secret = credentials.to_json();
  const auto attrs = attributes(service, device);
  std::lock_guard lock(service_mutex());
  Bound bound(timeout_);
  GError* err = nullptr;

  // An item that is already there (ours or another client's with the same attributes) gets the new
  // secret in place: replacing it by a second item would leave two records for one TV.
  auto items = search_items(attrs.get(),
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), bound);
  if (!items) return fail(std::move(items.error()));
  if (*items) {
    Owned<SecretValue, secret_value_unref> value(secret_value_new(secret.c_str(), -1, "text/plain"));
    for (GList* i = items->get(); i; i = i->next) {
      if (!secret_item_set_secret_sync(SECRET_ITEM(i->data), value.get(), bound.cancellable(), &err))
        return fail(bound.error(err));
    }
  } else {
    const std::string label = fmt::format("Lumora Tandem: LG TV {}", device);
    if (!secret_password_storev_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                     secret.c_str(), bound.cancellable(), &err))
      return fail(bound.error(err));
  }
  // libsecret reports a dismissed prompt (for the password of a new keyring, or an unlock) as a
  // stored item: only what reads back counts.
  auto kept = lookup_secret(attrs.get(), bound);
  if (!kept) return fail(std::move(kept.error()));
  if (!*kept || secret != kept->get()) return fail("the Secret Service did not keep the record");
  return {};
}

Result<> SystemKeyStore::forget(std::string_view device_id) {
  const std::string service = SystemKeyStore::service(), device(device_id);
  std::lock_guard lock(service_mutex());
  Bound bound(timeout_);
  GError* err = nullptr;
  // FALSE without an error: nothing was stored under the id.
  secret_password_clearv_sync(schema(), attributes(service, device).get(), bound.cancellable(), &err);
  if (err) return fail(bound.error(err));
  return {};
}

// --- the file --------------------------------------------------------------------------------

namespace {

// The map, or nothing when the text is not a map of device ids to records. A device id given
// twice keeps its last record; a record with a repeated key spoils the whole map.
std::optional<FileKeyStore::Map> parse_map(std::string_view text) {
  auto tree = json::parse(text, {.keep_duplicates = true});
  if (!tree) return std::nullopt;
  const json::Object* obj = tree->as_object();
  if (!obj) return std::nullopt;
  FileKeyStore::Map map;
  for (const json::Member& m : *obj) {
    auto record = json::decode<TvCredentials>(m.value, json::kText);
    if (!record) return std::nullopt;
    map.insert_or_assign(m.key, std::move(*record));
  }
  return map;
}

struct FileContent {
  bool exists = false;
  std::string text;
};

Result<FileContent> read_file(const fs::path& path) {
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return FileContent{};
    return fail(Error(os_error(errno)));
  }
  FileContent content{.exists = true};
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(os_error(errno)));
    if (n == 0) break;
    content.text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_utf8(content.text)) return fail("stream did not contain valid UTF-8");
  return content;
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

}  // namespace

fs::path FileKeyStore::default_path() {
  fs::path base;
  if (auto xdg = env_nonempty("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
    base = *xdg;
  else if (auto appdata = env_var("APPDATA"))
    base = *appdata;
  else if (auto home = env_var("HOME"))
    base = fs::path(*home) / ".config";
  else
    base = ".";
  return base / "lumora" / "lg-tv.json";
}

std::string FileKeyStore::to_text(const Map& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [id, record] : map) {
    if (!first) out += ",\n";
    first = false;
    indent(out, 1);
    json::write_string(out, id);
    out += ": ";
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"client_key", &record.client_key},
        {"fingerprint_sha256", &record.fingerprint_sha256},
        {"mac", &record.mac},
        {"name", &record.name}};
    bool any = false;
    for (const auto& [key, value] : fields) {
      if (!*value) continue;
      out += any ? ",\n" : "{\n";
      any = true;
      indent(out, 2);
      json::write_string(out, key);
      out += ": ";
      json::write_string(out, **value);
    }
    if (any) {
      out += '\n';
      indent(out, 1);
      out += '}';
    } else {
      out += "{}";
    }
  }
  out += "\n}";
  return out;
}

Result<FileKeyStore::Map> FileKeyStore::read_all(const fs::path& path) {
  auto content = read_file(path);
  if (!content) return fail(std::move(content.error()));
  if (!content->exists) return Map{};
  return parse_map(content->text).value_or(Map{});
}

Result<> FileKeyStore::write_all(const fs::path& path, const Map& map) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error(ec.message()));
  }
  return write_private_file(path, to_text(map));
}

Result<FileKeyStore::Map> FileKeyStore::read_for_update() {
  auto content = read_file(path_);
  if (!content) return fail(std::move(content.error()));
  if (!content->exists) return Map{};
  if (auto map = parse_map(content->text)) return std::move(*map);
  // One bad record must not silently drop every paired TV: keep the old content for the user.
  const fs::path aside = path_.string() + fmt::format(".bad-{}", std::time(nullptr));
  if (::rename(path_.c_str(), aside.c_str()) != 0) return fail(Error(os_error(errno)));
  LUMORA_WARN(kKeystoreTarget, "файл ключей телевизоров не читается, он сохранён под другим именем",
              {"path", path_.string()}, {"kept_as", aside.string()});
  return Map{};
}

Result<std::optional<TvCredentials>> FileKeyStore::load(std::string_view device_id) {
  auto map = read_all(path_);
  if (!map) return fail(std::move(map.error()));
  auto it = map->find(std::string(device_id));
  if (it == map->end()) return std::nullopt;
  return std::optional<TvCredentials>(it->second);
}

Result<std::map<std::string, TvCredentials>> FileKeyStore::load_many(
    std::span<const std::string> device_ids) {
  auto map = read_all(path_);
  if (!map) return fail(std::move(map.error()));
  std::map<std::string, TvCredentials> found;
  for (const auto& id : device_ids) {
    if (auto it = map->find(id); it != map->end()) found.insert_or_assign(id, it->second);
  }
  return found;
}

Result<> FileKeyStore::save(std::string_view device_id, const TvCredentials& credentials) {
  auto map = read_for_update();
  if (!map) return fail(std::move(map.error()));
  map->insert_or_assign(std::string(device_id), credentials);
  return write_all(path_, *map);
}

Result<> FileKeyStore::forget(std::string_view device_id) {
  auto map = read_for_update();
  if (!map) return fail(std::move(map.error()));
  map->erase(std::string(device_id));
  return write_all(path_, *map);
}

// --- the choice ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kProbeId = "__probe__";

void warn_to_file(const Error& why) {
  LUMORA_WARN(kKeystoreTarget, "системное хранилище недоступно, client-key ляжет в файл",
              {"error", why.to_string()});
}

// The Secret Service is used only once it has stored something: a service that is on the bus but
// refuses, has its prompt dismissed or never answers would otherwise fail every pairing.
std::unique_ptr<KeyStore> choose_keystore() {
  SystemKeyStore probing(SystemKeyStore::kProbeTimeout);
  if (auto stored = probing.save(kProbeId, TvCredentials{}); !stored) {
    warn_to_file(stored.error());
    return std::make_unique<FileKeyStore>(FileKeyStore::default_path());
  }
  // A probe entry left behind harms nothing: the next probe replaces it.
  (void)probing.forget(kProbeId);
  return std::make_unique<SystemKeyStoreWithFile>(FileKeyStore::default_path());
}

class ProcessKeyStore final : public KeyStore {
 public:
  Result<std::optional<TvCredentials>> load(std::string_view device_id) override {
    return process_keystore().load(device_id);
  }
  Result<> save(std::string_view device_id, const TvCredentials& credentials) override {
    return process_keystore().save(device_id, credentials);
  }
  Result<> forget(std::string_view device_id) override { return process_keystore().forget(device_id); }
  Result<std::map<std::string, TvCredentials>> load_many(std::span<const std::string> device_ids) override {
    return process_keystore().load_many(device_ids);
  }
};

}  // namespace

Result<std::optional<TvCredentials>> SystemKeyStoreWithFile::load(std::string_view device_id) {
  // The file only holds what the service could not take; when it cannot be read, the service
  // still answers.
  if (auto kept = file_.load(device_id); kept && *kept) return kept;
  return system_.load(device_id);
}

Result<> SystemKeyStoreWithFile::save(std::string_view device_id, const TvCredentials& credentials) {
  auto saved = system_.save(device_id, credentials);
  if (saved) {
    drop_from_file(device_id);
    return {};
  }
  warn_to_file(saved.error());
  return file_.save(device_id, credentials);
}

Result<> SystemKeyStoreWithFile::forget(std::string_view device_id) {
  drop_from_file(device_id);
  return system_.forget(device_id);
}

Result<std::map<std::string, TvCredentials>> SystemKeyStoreWithFile::load_many(
    std::span<const std::string> device_ids) {
  auto kept = file_.load_many(device_ids);
  auto found = system_.load_many(device_ids);
  if (!found && (!kept || kept->empty())) return found;
  std::map<std::string, TvCredentials> all =
      found ? std::move(*found) : std::map<std::string, TvCredentials>{};
  if (kept) {
    for (auto& [id, record] : *kept) all.insert_or_assign(id, std::move(record));
  }
  return all;
}

// An older record in the file would shadow the one the service now holds (its key, or the pin of a
// certificate that has changed since).
void SystemKeyStoreWithFile::drop_from_file(std::string_view device_id) {
  auto map = FileKeyStore::read_all(file_.path());
  if (!map || map->erase(std::string(device_id)) == 0) return;
  if (auto written = FileKeyStore::write_all(file_.path(), *map); !written)
    LUMORA_WARN(kKeystoreTarget, "старая запись телевизора в файле не удалена",
                {"path", file_.path().string()}, {"error", written.error().to_string()});
}

KeyStore& process_keystore() {
  // Made once and never destroyed: callers on any thread may use it until the process ends.
  static KeyStore* const chosen = choose_keystore().release();
  return *chosen;
}

std::unique_ptr<KeyStore> default_keystore() { return std::make_unique<ProcessKeyStore>(); }

}  // namespace lumora::lg_ssap
