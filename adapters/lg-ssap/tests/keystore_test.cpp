// The credential record and the file store. Nothing here talks to D-Bus.

#include "lumora/lg_ssap/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "keystore_support.hpp"
#include "lumora/core/log.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::lg_ssap {
namespace {

namespace fs = std::filesystem;
namespace lt = lumora::testing;
using test::loaded;

// Checks the JSON form of a credential record and the file store built on it, using real files in
// temporary folders. Most store tests go one of two ways: they save through the store and compare
// the raw bytes on disk, or they write content by hand and look at what the store makes of it. A
// damaged map and an unreadable file are kept apart, because the first reads as empty and the
// second is an error. The default path and umask tests change state of the whole process, so they
// put it back before the next test runs.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Parent folders are made first because an output stream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the content is on disk
// when this returns.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed so that a failed stat gives mode 0, which no test here expects.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // a stray special bit also fails a comparison with 0600.
  return st.st_mode & 07777;
}

TEST(TvCredentials, JsonFormsAndReadErrors) {
  // Unset fields are left out rather than written as null, and the set ones keep a fixed order.
  EXPECT_EQ(TvCredentials{}.to_json(), "{}");
  EXPECT_EQ(TvCredentials{.client_key = "k"}.to_json(), R"({"client_key":"k"})");
  EXPECT_EQ((TvCredentials{.client_key = "k", .fingerprint_sha256 = "AB:CD", .mac = "aa:bb", .name = "Зал"}
                 .to_json()),
            R"({"client_key":"k","fingerprint_sha256":"AB:CD","mac":"aa:bb","name":"Зал"})");
  // Quote, backslash and newline are escaped, while the Cyrillic name above stays as plain UTF-8.
  EXPECT_EQ(TvCredentials{.name = "q\"\\\n"}.to_json(), R"({"name":"q\"\\\n"})");

  // Columns count from 1. In {"client_key":5} the brace is 1, the quoted key 2 to 13 and the colon
  // 14, so the 5 is at 15. The object form may omit fields and carry unknown ones; the array form
  // needs exactly four elements, with null for an unset one.
  const struct {
    std::string_view text;
    std::string_view result;  // "ok" or the error
  } cases[] = {
      {R"({"client_key":"k"})", "ok"},
      {R"( {"extra":[1,{"x":2}],"mac":null,"client_key":"k"} )", "ok"},
      {R"(["k",null,null,null])", "ok"},
      {R"(["k","f","m","n"])", "ok"},
      {"{}", "ok"},
      {R"({"client_key":"a","client_key":"b"})", "duplicate field `client_key` at line 1 column 34"},
      {R"({"client_key":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"mac":{}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"(["k",null,null])",
       "invalid length 3, expected struct TvCredentials with 4 elements at line 1 column 15"},
      {R"(["k",null,null,null,null])",
       "invalid length 5, expected 4 elements in sequence at line 1 column 25"},
      {R"(["k",null,1,null])", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"("k")", "invalid type: string \"k\", expected struct TvCredentials at line 1 column 3"},
      {"null", "invalid type: null, expected struct TvCredentials at line 1 column 4"},
      {R"({"client_key":"k"} x)", "trailing characters at line 1 column 20"},
      {R"({"client_key":"k"}{})", "trailing characters at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = TvCredentials::from_json(c.text);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.result) << c.text;
  }
  // Array elements are matched by position: the third is mac, and the nulls around it leave their
  // fields unset.
  EXPECT_EQ(TvCredentials::from_json(R"(["k",null,"m",null])"),
            (TvCredentials{.client_key = "k", .mac = "m"}));
  EXPECT_EQ(TvCredentials::from_json(R"({"client_key":"k","mac":null,"x":1})"),
            (TvCredentials{.client_key = "k"}));
}

TEST(FileKeyStore, DefaultPathTakesTheFirstBaseThatApplies) {
  struct Env {
    const char* xdg;
    const char* appdata;
    const char* home;
    std::string_view want;
  };
  // The columns stand in order of precedence. A HOME base gets .config added, the other two are
  // used as they are, and with none of them the path is relative to the current folder.
  const Env cases[] = {
      {"/x/cfg", "/appdata", "/home/u", "/x/cfg/lumora/lg-tv.json"},
      {"", "/appdata", "/home/u", "/appdata/lumora/lg-tv.json"},             // empty counts as unset
      {"rel/cfg", nullptr, "/home/u", "/home/u/.config/lumora/lg-tv.json"},  // relative too
      {nullptr, nullptr, "/home/u", "/home/u/.config/lumora/lg-tv.json"},
      {nullptr, nullptr, nullptr, "./lumora/lg-tv.json"},
  };
  // A null pointer has to remove the variable, since setenv needs a string to copy.
  const auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  const char* saved_home = std::getenv("HOME");
  // Copied before the loop, because changing the environment may invalidate the pointer getenv
  // returned. Afterwards that pointer is only compared with null.
  const std::string home = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    set("XDG_CONFIG_HOME", c.xdg);
    set("APPDATA", c.appdata);
    set("HOME", c.home);
    EXPECT_EQ(FileKeyStore::default_path(), fs::path(c.want)) << (c.xdg ? c.xdg : "(unset)");
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("APPDATA");
  set("HOME", saved_home ? home.c_str() : nullptr);
}

TEST(FileKeyStore, WritesSortedIdsInTheIndentedLayoutWithMode0600) {
  lt::TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "lg-tv.json";
  FileKeyStore store(file);
  // Saved out of order on purpose, so the sorted output cannot come from insertion order.
  ASSERT_TRUE(store.save("uuid:b", {.client_key = "kb", .fingerprint_sha256 = "AB:CD"}));
  ASSERT_TRUE(store.save("192.168.1.100", {}));
  ASSERT_TRUE(store.save("uuid:a", {.name = "TV"}));
  ASSERT_TRUE(store.save("192.168.1.20", {.client_key = "old"}));
  // A save replaces the whole record under its id: five saves leave four records, and "old" is
  // gone.
  ASSERT_TRUE(store.save("192.168.1.20", {.client_key = "new", .mac = "aa"}));
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"192.168.1.100\": {},\n"
            "  \"192.168.1.20\": {\n"
            "    \"client_key\": \"new\",\n"
            "    \"mac\": \"aa\"\n"
            "  },\n"
            "  \"uuid:a\": {\n"
            "    \"name\": \"TV\"\n"
            "  },\n"
            "  \"uuid:b\": {\n"
            "    \"client_key\": \"kb\",\n"
            "    \"fingerprint_sha256\": \"AB:CD\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(FileKeyStore::to_text({}), "{}");

  // Nothing but the file is left in its folder: the temporary was renamed over it.
  std::size_t entries = 0;
  // The cast to void uses the otherwise unused entry, and the comma then yields 1 to add.
  for (const auto& e : fs::directory_iterator(file.parent_path())) entries += (void(e), 1);
  EXPECT_EQ(entries, 1u);

  EXPECT_EQ(loaded(store, "uuid:a"), (std::optional<TvCredentials>(TvCredentials{.name = "TV"})));
  EXPECT_EQ(loaded(store, "UUID:B"), std::optional<TvCredentials>());  // ids are exact texts
  EXPECT_EQ(FileKeyStore::read_all(file)->size(), 4u);
}

TEST(FileKeyStore, AGroupOrWorldReadableFileComesBackAsOwnerOnly) {
  lt::TempDir dir;
  const fs::path file = dir.path() / "lg-tv.json";
  // The file exists with wider permissions before the save, so the store cannot rely on the mode
  // given to a newly created file.
  put(file, "{}");
  ::chmod(file.c_str(), 0644);
  const mode_t old = ::umask(0);  // the mode must not depend on the creator's mask
  ASSERT_TRUE(FileKeyStore(file).save("x", {.client_key = "k"}));
  ::umask(old);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(FileKeyStore, AbsentRecordsAndAbsentFiles) {
  lt::TempDir dir;
  const fs::path file = dir.path() / "lumora" / "lg-tv.json";
  FileKeyStore store(file);
  EXPECT_EQ(loaded(store, "uuid:a"), std::optional<TvCredentials>());
  EXPECT_FALSE(fs::exists(file));  // loading never writes
  // The lumora folder does not exist yet, so this write also has to create it.
  ASSERT_TRUE(store.forget("uuid:a"));
  EXPECT_EQ(slurp(file), "{}");  // forget writes even when nothing was removed
  ASSERT_TRUE(store.save("uuid:a", {.client_key = "k"}));
  ASSERT_TRUE(store.forget("uuid:a"));
  EXPECT_EQ(loaded(store, "uuid:a"), std::optional<TvCredentials>());
  // Removing the last record leaves an empty map in the file, not a missing file.
  EXPECT_EQ(slurp(file), "{}");
}

TEST(FileKeyStore, ContentThatIsNotAMapReadsEmptyAndIsKeptAsideByTheNextWrite) {
  // One bad record spoils the whole map: in the third row uuid:a is well formed, yet it is not
  // returned because uuid:b holds a number as its key.
  const std::string_view bad[] = {
      "not json",
      "[]",
      R"({"uuid:a":{"client_key":"k"},"uuid:b":{"client_key":1}})",
      R"({"uuid:a":{"client_key":"k","client_key":"j"}})",
      R"({"uuid:a":"k"})",
      "",
  };
  for (std::string_view content : bad) {
    SCOPED_TRACE(content);
    lt::TempDir dir;
    const fs::path file = dir.path() / "lg-tv.json";
    put(file, content);
    FileKeyStore store(file);
    EXPECT_EQ(*FileKeyStore::read_all(file), FileKeyStore::Map{});
    EXPECT_EQ(loaded(store, "uuid:a"), std::optional<TvCredentials>());

    // Capture starts after the reads above, so the single warning expected below belongs to the
    // save.
    log::Capture logs;
    const auto before = std::time(nullptr);
    ASSERT_TRUE(store.save("uuid:c", {.client_key = "c"}));
    EXPECT_EQ(*FileKeyStore::read_all(file), (FileKeyStore::Map{{"uuid:c", {.client_key = "c"}}}));
    // The old content survives byte for byte beside it.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("lg-tv.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // The prefix "lg-tv.json.bad-" is 15 characters long, and the rest is the time in seconds. A
    // name ending in bad-1700000000 gives 1700000000, which must lie between the clock readings
    // around the save.
    const long stamp = std::stol(aside[0].filename().string().substr(15));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, std::time(nullptr));
    EXPECT_EQ(slurp(aside[0]), content);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "lumora_lg_ssap::keystore");
  }
}

TEST(FileKeyStore, AFileThatCannotBeReadFailsEveryOperation) {
  lt::TempDir dir;
  const fs::path folder = dir.path() / "lg-tv.json";
  fs::create_directories(folder);
  const fs::path latin1 = dir.path() / "latin1.json";
  // A lone 0xE9 opens a multi-byte UTF-8 sequence, but a quote follows it, so the text is invalid.
  // The hex escape ends at the next backslash and takes in no further characters.
  put(latin1, "{\"uuid:a\":{\"name\":\"\xe9\"}}");
  const struct {
    fs::path path;
    std::string_view error;
  } cases[] = {{folder, "Is a directory"}, {latin1, "stream did not contain valid UTF-8"}};
  for (const auto& c : cases) {
    FileKeyStore store(c.path);
    EXPECT_EQ(FileKeyStore::read_all(c.path).error().to_string(), c.error);
    EXPECT_EQ(store.load("uuid:a").error().to_string(), c.error);
    // Save and forget give the read error too. Treating the file as empty here would overwrite
    // records that could not be read.
    EXPECT_EQ(store.save("uuid:a", {}).error().to_string(), c.error);
    EXPECT_EQ(store.forget("uuid:a").error().to_string(), c.error);
  }
  EXPECT_EQ(slurp(latin1), "{\"uuid:a\":{\"name\":\"\xe9\"}}");  // untouched

  if (::geteuid() != 0) {  // root reads anything
    const fs::path locked = dir.path() / "locked.json";
    put(locked, "{}");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(FileKeyStore(locked).load("x").error().to_string(), "Permission denied");
  }
}

TEST(FileKeyStore, AFolderThatCannotBeCreatedIsTheError) {
  lt::TempDir dir;
  // A regular file stands where the store needs a folder, so creating the path below it fails.
  put(dir.path() / "plain", "x");
  FileKeyStore store(dir.path() / "plain" / "lumora" / "lg-tv.json");
  EXPECT_EQ(store.save("uuid:a", {}).error().to_string(), "Not a directory");
}

TEST(FileKeyStore, ADeviceIdGivenTwiceKeepsItsLastRecord) {
  lt::TempDir dir;
  const fs::path file = dir.path() / "lg-tv.json";
  // Repeated ids are accepted and the last one wins, unlike a field repeated inside one record,
  // which makes the whole map read as empty.
  put(file, R"({"uuid:a":{"client_key":"1"},"uuid:a":{"client_key":"2"}})");
  FileKeyStore store(file);
  EXPECT_EQ(loaded(store, "uuid:a"), (std::optional<TvCredentials>(TvCredentials{.client_key = "2"})));
}

}  // namespace
}  // namespace lumora::lg_ssap
