/*
 * These tests pin the shell's fixed facts and the pure rules built on them: identity and window
 * geometry, version parsing, the icon's bytes, the resource folder and the permission table.
 * Expected values are written out as literals, so a change to a constant or a table entry has to
 * be repeated here. The folder rule runs against a throwaway tree and takes the executable's
 * folder and APPDIR as arguments, which lets one process try many layouts. The permission checks
 * look at the table's shape first, then at single queries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "lumora/desktop/config.hpp"
#include "lumora/desktop/permissions.hpp"
#include "lumora/desktop/resources.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::desktop {
namespace {
namespace fs = std::filesystem;

TEST(Config, IdentityAndWindow) {
  EXPECT_EQ(kIdentifier, "net.lumora.tandem");
  EXPECT_EQ(parse_semver(kVersion), (SemVer{0, 1, 0}));
  // Pins the policy by its length, so an edit that adds or drops characters has to update this
  // number as well.
  EXPECT_EQ(kContentSecurityPolicy.size(), 74u);
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.title, "Lumora Tandem");
  EXPECT_EQ(kMainWindow.width, 960);
  EXPECT_EQ(kMainWindow.height, 720);
  EXPECT_EQ(kMainWindow.min_width, 720);
  EXPECT_EQ(kMainWindow.min_height, 520);
  EXPECT_TRUE(kMainWindow.resizable);
  EXPECT_TRUE(kMainWindow.decorations);
  EXPECT_FALSE(kMainWindow.centered);
}

TEST(Config, SemanticVersions) {
  EXPECT_EQ(parse_semver("12.0.345"), (SemVer{12, 0, 345}));
  // Exactly three plain decimal parts are accepted: a missing or empty part, a leading zero, a
  // sign, a letter or a trailing space yields no version. A lone 0 is fine, as in 12.0.345.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1..3", "1.2.x", "-1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(Icon, RawRgbaWithTransparentCorners) {
  const auto& icon = default_icon();
  EXPECT_EQ(icon.size(), 4096u);
  // Four bytes per pixel, rows from the top, alpha last: pixel (31, 0) has its alpha at 31 * 4 + 3
  // = 127.
  auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>((y * kIconSize + x) * 4 + 3)]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(16, 0), 255);
}

TEST(ResourceDir, FollowsTheRule) {
  testing::TempDir tmp;
  auto make = [&](const fs::path& p) { fs::create_directories(tmp.path() / p); };
  auto touch = [&](const fs::path& p) { std::ofstream(tmp.path() / p) << ""; };
  // A CMake build tree: the cache two or three levels above the executable's folder.
  make("b3/apps/desktop/shell");
  // Shell, desktop, apps, b3: the cache is three levels up here and two in b2. In deep it is four
  // levels up, which is too far to count as a build tree.
  touch("b3/CMakeCache.txt");
  make("b2/x/y");
  touch("b2/CMakeCache.txt");
  // An install with its resources in ../lib/Lumora Tandem.
  make("inst/bin");
  make("inst/lib/Lumora Tandem");
  // Neither.
  make("plain/bin");
  make("deep/a/b/c/d");
  touch("deep/CMakeCache.txt");

  struct Case {
    fs::path exe_dir;
    std::optional<std::string> appdir;
    fs::path want;
  };
  // The cases follow the order of precedence. A build tree wins even with APPDIR set, then an
  // existing ../lib folder, then APPDIR's usr/lib, then the system's /usr/lib. An empty APPDIR
  // counts as unset, and an executable folder that does not exist falls through to the last choice
  // without an error.
  const Case cases[] = {
      {tmp.path() / "b3/apps/desktop/shell", std::nullopt, tmp.path() / "b3/apps/desktop/shell"},
      {tmp.path() / "b3/apps/desktop/shell", "/mnt/img", tmp.path() / "b3/apps/desktop/shell"},
      {tmp.path() / "b2/x/y", std::nullopt, tmp.path() / "b2/x/y"},
      {tmp.path() / "inst/bin", "/mnt/img", fs::canonical(tmp.path() / "inst/lib/Lumora Tandem")},
      {tmp.path() / "plain/bin", "/mnt/img", "/mnt/img/usr/lib/Lumora Tandem"},
      {tmp.path() / "plain/bin", "", "/usr/lib/Lumora Tandem"},
      {tmp.path() / "plain/bin", std::nullopt, "/usr/lib/Lumora Tandem"},
      {tmp.path() / "deep/a/b/c/d", std::nullopt, "/usr/lib/Lumora Tandem"},
      {"/nonexistent/folder", std::nullopt, "/usr/lib/Lumora Tandem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe_dir.string() + " APPDIR=" + c.appdir.value_or("<unset>"));
    EXPECT_EQ(resource_dir_for(c.exe_dir, c.appdir), c.want);
  }
  // This process's own: the rule applied to its executable's folder.
  auto own = resource_dir();
  ASSERT_TRUE(own);
  // The expected side passes no APPDIR, so the two agree when the variable is unset or an earlier
  // rule has already decided.
  EXPECT_EQ(*own, resource_dir_for(fs::read_symlink("/proc/self/exe").parent_path(), std::nullopt));
}

TEST(Permissions, TableAndQuery) {
  std::map<std::string, int> per_area;
  for (const auto& p : permission_table()) {
    auto bar = p.operation.find('|');
    // Stops the test here, since without a bar the substr below would count the whole operation as
    // an area.
    ASSERT_NE(bar, std::string_view::npos) << p.operation;
    ++per_area[std::string(p.operation.substr(0, bar))];
    EXPECT_EQ(p.window, "main");
    EXPECT_TRUE(p.local_only);
  }
  EXPECT_EQ(permission_table().size(), 93u);
  // Comparing whole maps also catches an area that is not listed; the counts add up to the 93
  // above.
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"path", 8},
                                                  {"resources", 1},
                                                  {"tray", 12},
                                                  {"webview", 4},
                                                  {"window", 28},
                                                  {"log", 1}}));

  struct Case {
    std::string_view op, window, origin;
    bool allowed;
  };
  // The "plugin:" prefix is optional and a path after the origin is accepted. The host must match
  // in full, so localhost.example.com is refused although it starts with the right text.
  const Case cases[] = {
      {"plugin:event|listen", "main", "lumora://localhost", true},
      {"event|unlisten", "main", "lumora://localhost/index.html", true},
      {"plugin:window|is_maximized", "main", "lumora://localhost", true},
      {"plugin:log|log", "main", "lumora://localhost", true},
      {"plugin:window|set_title", "main", "lumora://localhost", false},
      {"plugin:window|close", "main", "lumora://localhost", false},
      {"plugin:event|listen", "other", "lumora://localhost", false},
      {"plugin:event|listen", "main", "https://example.com", false},
      {"plugin:event|listen", "main", "lumora://localhost.example.com", false},
      {"plugin:event|listen", "main", "http://localhost", false},
      {"plugin:event", "main", "lumora://localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::string(c.window) + " " + std::string(c.origin));
    EXPECT_EQ(permission_allowed(c.op, c.window, c.origin), c.allowed);
  }
  // Being a shell operation and being allowed are separate questions: set_title is recognised here
  // yet refused above.
  EXPECT_TRUE(is_shell_operation("plugin:window|set_title"));
  EXPECT_FALSE(is_shell_operation("session_status"));
}

}  // namespace
}  // namespace lumora::desktop
