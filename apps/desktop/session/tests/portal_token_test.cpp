/*
 * Exercises the storage of portal restore tokens by calling the real functions against a temporary
 * folder. The fixture points XDG_STATE_HOME and HOME into that folder before a test and unsets
 * them afterwards, so the process environment is the shared state that decides which files are
 * used. The bool argument picks the token kind: false for the screen, true for a window, each with
 * its own file. Results are checked both through the functions and on disk, where contents,
 * permission bits and folder entries are compared. A save returns nothing that the tests look at,
 * so its failure is judged by the captured log records.
 */
#include "lumora/session/portal_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::session {
namespace {

namespace fs = std::filesystem;

// A null value removes the variable, which is a different case from setting it to an empty string;
// the path table needs both.
void set(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// A file that cannot be opened reads as an empty string, so a comparison with a non-empty token
// still fails for it.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the function returns.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The mask drops the file type bits, so a regular file with st_mode 0100600 compares as 0600. When
// stat fails the test is marked failed and the zeroed struct yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class PortalToken : public ::testing::Test {
 protected:
  void SetUp() override {
    set("XDG_STATE_HOME", (dir_.path() / "state").c_str());
    set("HOME", (dir_.path() / "home").c_str());
  }
  void TearDown() override {
    set("XDG_STATE_HOME", nullptr);
    set("HOME", nullptr);
  }
  fs::path state() const { return dir_.path() / "state"; }
  // GoogleTest builds a new fixture object for each test, so no token carries over from one test
  // to the next.
  testing::TempDir dir_;
};

TEST_F(PortalToken, PathFollowsStateHomeThenHome) {
  const std::string home = (dir_.path() / "home").string();
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::optional<std::string> screen;
  };
  const Case cases[] = {
      {"/var/state", home.c_str(), "/var/state/lumora/portal-restore-token"},
      {nullptr, home.c_str(), home + "/.local/state/lumora/portal-restore-token"},
      // Never relative to the working folder.
      {"", home.c_str(), home + "/.local/state/lumora/portal-restore-token"},
      {"rel/state", home.c_str(), home + "/.local/state/lumora/portal-restore-token"},
      {"rel/state", "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"/var/state", nullptr, "/var/state/lumora/portal-restore-token"},
  };
  // Each row overrides what SetUp put into the environment.
  for (const Case& c : cases) {
    set("XDG_STATE_HOME", c.xdg);
    set("HOME", c.home);
    SCOPED_TRACE(::testing::Message()
                 << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)"));
    auto screen = portal_token::path(false);
    auto window = portal_token::path(true);
    // Must be an ASSERT: the branch below dereferences the optional.
    ASSERT_EQ(screen.has_value(), c.screen.has_value());
    if (c.screen) {
      EXPECT_EQ(screen->string(), *c.screen);
      EXPECT_EQ(window->string(), *c.screen + "-window");
    } else {
      EXPECT_FALSE(window);
    }
  }
}

TEST_F(PortalToken, LoadTrimsAndRefusesEmptyOrBrokenFiles) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> loaded;
  };
  // Only the ends are trimmed: the blank inside "spaced token" stays. The bytes ff fe can't occur
  // in UTF-8, and such a file loads as nothing rather than as a damaged token.
  const Case cases[] = {
      {"token-1\n", "token-1"}, {"  \tspaced token \r\n", "spaced token"},  {" \n\n\t ", std::nullopt},
      {"", std::nullopt},       {std::string("bad\xff\xfe"), std::nullopt}, {std::nullopt, std::nullopt},
  };
  const fs::path file = state() / "lumora" / "portal-restore-token";
  for (const Case& c : cases) {
    // Clears the previous row's file, without which the "no file" row would load old content.
    // Removing an absent file is not an error.
    fs::remove(file);
    if (c.content) write(file, *c.content);
    EXPECT_EQ(portal_token::load(false), c.loaded) << (c.content ? *c.content : "(no file)");
    // No row writes a window token, so this shows that loading one does not fall back to the
    // screen's file.
    EXPECT_EQ(portal_token::load(true), std::nullopt);
  }
}

TEST_F(PortalToken, SaveReplacesTheFileAsAWholeAndKeepsItPrivate) {
  ::umask(022);
  portal_token::save(false, "a-rather-long-screen-token");
  const fs::path folder = state() / "lumora";
  const fs::path file = folder / "portal-restore-token";
  // The umask of 022 alone would turn a default 0666 into 0644, so 0600 shows that the save asks
  // for a private mode itself. The folder is an ordinary one: 0777 less 022 is 0755.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0755u);
  EXPECT_EQ(read(file), "a-rather-long-screen-token");

  // A reader that opened the old file goes on reading the old token whole: the new one is a new
  // file renamed over it, never the old one rewritten in place.
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader);
  portal_token::save(false, "short");
  EXPECT_EQ(read(file), "short");
  EXPECT_EQ(portal_token::load(false), "short");
  std::stringstream old;
  // The stream was opened before the second save but is first read here, so the old text comes
  // from the replaced file and not from a buffer filled earlier.
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), "a-rather-long-screen-token");

  // A file that others may read, or that its owner cannot write, is replaced by a private one.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  portal_token::save(false, "again");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(portal_token::load(false), "again");

  portal_token::save(true, "window-token");
  EXPECT_EQ(portal_token::load(true), "window-token");
  EXPECT_EQ(portal_token::load(false), "again");

  // Directory iteration has no defined order, hence the sort before comparing.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"portal-restore-token", "portal-restore-token-window"}))
      << "no temporary file is left behind";
}

TEST_F(PortalToken, FailedSaveWarnsWithErrorAndPath) {
  // The state folder is a file: neither the folder nor the token file can be made.
  write(state() / "lumora", "not a folder");
  log::Capture capture;
  portal_token::save(true, "tok");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "lumora_session::portal_token");
  EXPECT_EQ(records[0].message, "не удалось сохранить токен портала");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].key, "error");
  // The system's text for ENOTDIR, raised because a path component is a regular file.
  EXPECT_EQ(records[0].fields[0].value, "Not a directory");
  EXPECT_EQ(records[0].fields[1].key, "path");
  EXPECT_EQ(records[0].fields[1].value, (state() / "lumora" / "portal-restore-token-window").string());
}

TEST_F(PortalToken, WithoutAnyFolderNothingHappens) {
  set("XDG_STATE_HOME", nullptr);
  set("HOME", nullptr);
  log::Capture capture;
  portal_token::save(false, "tok");
  portal_token::forget();
  EXPECT_FALSE(portal_token::load(false));
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PortalToken, ForgetRemovesBothKinds) {
  forget_capture_choice();  // nothing saved yet: silent
  portal_token::save(false, "s");
  portal_token::save(true, "w");
  forget_capture_choice();
  EXPECT_FALSE(portal_token::load(false));
  EXPECT_FALSE(portal_token::load(true));
  EXPECT_FALSE(fs::exists(state() / "lumora" / "portal-restore-token"));
  EXPECT_FALSE(fs::exists(state() / "lumora" / "portal-restore-token-window"));
}

}  // namespace
}  // namespace lumora::session
