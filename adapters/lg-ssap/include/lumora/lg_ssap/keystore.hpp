#pragma once
// Per-TV pairing records (the client key the TV issued and the pin of its certificate), kept
// across restarts in the desktop Secret Service or, where it does not store, in one private JSON
// file.
//
//   std::unique_ptr<KeyStore> store = default_keystore();   // free: nothing is asked yet
//   if (auto creds = store->load(device.id); creds && *creds) ...   // the process's choice, once
//
// Every operation blocks the calling thread for one Secret Service exchange (at most 10 s) or one
// file read and write; the TV manager runs them on a thread of their own, off its task. Device ids
// are compared as exact texts.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumora/core/error.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::lg_ssap {

// One TV's record; every field optional. `mac` and `name` are carried over as loaded.
struct TvCredentials {
  std::optional<std::string> client_key;
  std::optional<std::string> fingerprint_sha256;  // "AB:CD:..." of the TV's certificate
  std::optional<std::string> mac;
  std::optional<std::string> name;

  // The compact JSON form: the fields that are set, in order ("{}" for none).
  std::string to_json() const;
  // Reads an object (unknown keys skipped, null as unset, a repeated key refused) or an array of
  // exactly four strings or nulls; nothing but white space may follow the value.
  static Result<TvCredentials> from_json(std::string_view text);

  friend bool operator==(const TvCredentials&, const TvCredentials&) = default;
};

constexpr auto describe(json::Tag<TvCredentials>) {
  using R = TvCredentials;
  return json::record<R>("TvCredentials", json::field("client_key", &R::client_key).needs_element(),
                         json::field("fingerprint_sha256", &R::fingerprint_sha256).needs_element(),
                         json::field("mac", &R::mac).needs_element(),
                         json::field("name", &R::name).needs_element())
      .skip_unknown_keys();
}

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The record stored under the id; nothing when there is none.
  virtual Result<std::optional<TvCredentials>> load(std::string_view device_id) = 0;
  // Replaces any record stored under the id.
  virtual Result<> save(std::string_view device_id, const TvCredentials& credentials) = 0;
  // Removing a record that is not there is no error.
  virtual Result<> forget(std::string_view device_id) = 0;
  // The records stored under any of the ids, by id, in one read where the store allows it (a TV
  // search asks once for all the TVs it found).
  virtual Result<std::map<std::string, TvCredentials>> load_many(std::span<const std::string> device_ids);
};

// Each record is one Secret Service item with the attributes service = "<application id>.lg",
// username = the device id and target = "default"; its secret is the record's compact JSON.
// Items are found by these three attributes alone, whoever stored them. All calls of all
// instances are serialised, and each is bounded so that a locked keyring's prompt cannot hang a
// TV search or a connect. A save reads the record back: a service may report a prompt that the
// user dismissed as a success although it stored nothing.
class SystemKeyStore final : public KeyStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(10);
  // The bound of the probe that decides whether the service stores at all: a keyring that first
  // asks for a password to create itself gets this long for an answer.
  static constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(5);

  explicit SystemKeyStore(std::chrono::milliseconds timeout = kDefaultTimeout) : timeout_(timeout) {}

  // "net.lumora.tandem.lg"
  static std::string service();

  Result<std::optional<TvCredentials>> load(std::string_view device_id) override;
  Result<> save(std::string_view device_id, const TvCredentials& credentials) override;
  Result<> forget(std::string_view device_id) override;
  // One search for every item of the service.
  Result<std::map<std::string, TvCredentials>> load_many(std::span<const std::string> device_ids) override;

 private:
  std::chrono::milliseconds timeout_;
};

// All records in one JSON object mapping device ids (in byte order) to records, indented by two
// spaces, mode 0600. The file is read afresh by every operation and replaced whole (atomically)
// by every save and forget. Content that is not such a map reads as no records; before a write
// replaces it, it is kept aside as "<file>.bad-<unix time>" with a warning.
class FileKeyStore final : public KeyStore {
 public:
  using Map = std::map<std::string, TvCredentials>;

  explicit FileKeyStore(std::filesystem::path path) : path_(std::move(path)) {}

  // "lumora/lg-tv.json" under XDG_CONFIG_HOME (when absolute), else APPDATA, else ~/.config,
  // else the working folder.
  static std::filesystem::path default_path();
  // An absent file is an empty map, and so is content that is not a map of records; any other
  // failure (no permission, a folder, not UTF-8) is an error.
  static Result<Map> read_all(const std::filesystem::path& path);
  // Creates missing parent folders and replaces the file with the map's indented form.
  static Result<> write_all(const std::filesystem::path& path, const Map& map);
  // The indented form that write_all writes.
  static std::string to_text(const Map& map);

  const std::filesystem::path& path() const { return path_; }

  Result<std::optional<TvCredentials>> load(std::string_view device_id) override;
  Result<> save(std::string_view device_id, const TvCredentials& credentials) override;
  Result<> forget(std::string_view device_id) override;
  // One read of the file.
  Result<std::map<std::string, TvCredentials>> load_many(std::span<const std::string> device_ids) override;

 private:
  // Reads the map for a change, keeping unreadable content aside first.
  Result<Map> read_for_update();

  std::filesystem::path path_;
};

// The Secret Service with the private file behind it, the process's store when the service stores:
// a record the service fails to take is saved in the file instead, with the warning "системное
// хранилище недоступно, client-key ляжет в файл", so that a key the TV has just issued is never
// lost. The file's records are the newest of their TVs and are read first; a save the service
// takes removes the TV's record from the file. A failing load of the service is returned.
class SystemKeyStoreWithFile final : public KeyStore {
 public:
  explicit SystemKeyStoreWithFile(std::filesystem::path file,
                                  std::chrono::milliseconds timeout = SystemKeyStore::kDefaultTimeout)
      : system_(timeout), file_(std::move(file)) {}

  const FileKeyStore& file() const { return file_; }

  Result<std::optional<TvCredentials>> load(std::string_view device_id) override;
  Result<> save(std::string_view device_id, const TvCredentials& credentials) override;
  Result<> forget(std::string_view device_id) override;
  Result<std::map<std::string, TvCredentials>> load_many(std::span<const std::string> device_ids) override;

 private:
  void drop_from_file(std::string_view device_id);

  SystemKeyStore system_;
  FileKeyStore file_;
};

// The process's store, chosen on the first call and kept for the life of the process. The probe
// saves the empty record under "__probe__" in the Secret Service (within
// SystemKeyStore::kProbeTimeout, read back) and forgets it again: when that works, a
// SystemKeyStoreWithFile; when it fails, is refused, prompts and is dismissed or does not answer in
// time, the file store at FileKeyStore::default_path, after the warning "системное хранилище
// недоступно, client-key ляжет в файл".
KeyStore& process_keystore();

// A store that hands every operation to `process_keystore()`. Making one asks nothing, so a
// caller that never loads or saves a record never touches the credential store.
std::unique_ptr<KeyStore> default_keystore();

}  // namespace lumora::lg_ssap
