// Reads arbitrary bytes as the file of TV credentials and as one stored secret. What reads writes
// back to a file that reads as the same records; a save over any content keeps every record that
// read and adds its own.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "lumora/core/log.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/lg_ssap/keystore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumora;
using namespace lumora::lg_ssap;

void check(bool ok) {
  if (!ok) std::abort();
}

// The file the store reads, in memory: replaced whole before every read.
struct MemoryFile {
  int fd = ::memfd_create("lg-tv.json", MFD_CLOEXEC);
  fs::path path = "/proc/self/fd/" + std::to_string(fd);

  void put(std::string_view text) const {
    check(fd >= 0 && ::ftruncate(fd, 0) == 0);
    check(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
  }
};

fs::path scratch_folder;

// A folder of its own for the store's writes, in memory where there is /dev/shm, removed at the
// exit.
fs::path scratch() {
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string pattern = base + "/lumora-fuzz-keys-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr);
  scratch_folder = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(scratch_folder, ignored);
  });
  return scratch_folder;
}

void check_record(const TvCredentials& record) {
  auto again = TvCredentials::from_json(record.to_json());
  check(again.has_value() && *again == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const MemoryFile file;
  static const fs::path folder = scratch();
  // Content kept aside is warned about at every save; the warnings are not what is tested.
  static const bool quiet = (log::set_filter(*log::Filter::parse("error")), true);
  (void)quiet;

  if (auto secret = TvCredentials::from_json(text))
    check_record(*secret);
  else
    check(!secret.error().to_string().empty());

  file.put(text);
  auto map = FileKeyStore::read_all(file.path);
  check(map.has_value() == is_utf8(text));
  if (!map) return 0;
  for (const auto& [id, record] : *map) check_record(record);
  const std::string written = FileKeyStore::to_text(*map);
  file.put(written);
  auto reread = FileKeyStore::read_all(file.path);
  check(reread.has_value() && *reread == *map);
  check(FileKeyStore::to_text(*reread) == written);

  // A save reads the content afresh, keeping unreadable content aside before it replaces it.
  const fs::path store_path = folder / "lg-tv.json";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove(entry.path(), ignored);
  std::ofstream(store_path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  FileKeyStore store(store_path);
  const TvCredentials mine{.client_key = "fuzz-key", .name = "Fuzz TV"};
  check(store.save("fuzz-tv", mine).has_value());
  auto after = FileKeyStore::read_all(store_path);
  check(after.has_value());
  check(after->size() == map->size() + (map->contains("fuzz-tv") ? 0 : 1));
  for (const auto& [id, record] : *map) check(id == "fuzz-tv" || after->at(id) == record);
  check(after->at("fuzz-tv") == mine);
  auto loaded = store.load("fuzz-tv");
  check(loaded.has_value() && *loaded == mine);
  return 0;
}
