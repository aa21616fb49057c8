/*
 * Checks how start-up finds bundled plug-ins, fills in the GStreamer variables and initialises
 * once. The path rules are tested directly, on a folder tree built for each case. Whatever changes
 * the environment or starts GStreamer runs in a child process, because that state belongs to the
 * whole process and a start can't be repeated within it. run_probe copies the probe program into
 * the folder under test, runs it and turns its printed lines into a map for the tests to compare.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lumora/media/init.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::media {
namespace {
namespace fs = std::filesystem;
using lumora::testing::ProcessOptions;
using lumora::testing::TempDir;

// An ofstream doesn't create missing folders, so the parents are made first.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(RuntimeEnv, FollowsThePluginFolderLayout) {
  struct Case {
    const char* name;
    std::vector<const char*> dirs;  // relative to the root; the executable is app/bin/exe
    std::vector<const char*> files;
    RuntimeEnv expected;  // paths relative to the root, cache = "c"
  };
  // The folder beside the executable is preferred to Resources, and with neither of them the
  // result is empty, without even a registry path. In these rows a scanner is listed when it is a
  // file beside the executable; a folder of that name, or a copy inside the plug-in folder, leaves
  // it out.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"beside, no scanner",
       {"app/bin/gstreamer-1.0"},
       {},
       {{"GST_PLUGIN_SYSTEM_PATH_1_0", "app/bin/gstreamer-1.0"},
        {"GST_REGISTRY_1_0", "c/gstreamer-registry.bin"}}},
      {"beside wins over Resources",
       {"app/bin/gstreamer-1.0", "app/Resources/gstreamer-1.0"},
       {"app/bin/gst-plugin-scanner"},
       {{"GST_PLUGIN_SYSTEM_PATH_1_0", "app/bin/gstreamer-1.0"},
        {"GST_REGISTRY_1_0", "c/gstreamer-registry.bin"},
        {"GST_PLUGIN_SCANNER_1_0", "app/bin/gst-plugin-scanner"}}},
      {"Resources",
       {"app/Resources/gstreamer-1.0"},
       {},
       {{"GST_PLUGIN_SYSTEM_PATH_1_0", "app/bin/../Resources/gstreamer-1.0"},
        {"GST_REGISTRY_1_0", "c/gstreamer-registry.bin"}}},
      {"scanner is a folder",
       {"app/bin/gstreamer-1.0", "app/bin/gst-plugin-scanner"},
       {},
       {{"GST_PLUGIN_SYSTEM_PATH_1_0", "app/bin/gstreamer-1.0"},
        {"GST_REGISTRY_1_0", "c/gstreamer-registry.bin"}}},
      {"scanner inside the plug-in folder only",
       {"app/bin/gstreamer-1.0"},
       {"app/bin/gstreamer-1.0/gst-plugin-scanner"},
       {{"GST_PLUGIN_SYSTEM_PATH_1_0", "app/bin/gstreamer-1.0"},
        {"GST_REGISTRY_1_0", "c/gstreamer-registry.bin"}}},
      {"plug-in folder is a file", {}, {"app/bin/gstreamer-1.0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // The Resources row creates nothing under app/bin, yet its path runs through app/bin/.. and
    // resolves only if app/bin exists.
    fs::create_directories(root.path() / "app/bin");
    for (const char* d : c.dirs) fs::create_directories(root.path() / d);
    for (const char* f : c.files) touch(root.path() / f);
    RuntimeEnv expected;
    // Nothing is normalised, and the entries are compared in order, so the .. in the Resources
    // path has to come back as written.
    for (const auto& [name, rel] : c.expected) expected.emplace_back(name, root.path() / rel);
    EXPECT_EQ(runtime_env(root.path() / "app/bin/exe", root.path() / "c"), expected);
  }
  // A bare file name has no parent folder to search from and yields no variables.
  EXPECT_TRUE(runtime_env("exe", "c").empty());
}

// The probe copied into `dir` (the executable's folder is what start-up looks at), run with a clean
// GStreamer environment plus `env`.
std::map<std::string, std::string> run_probe(const fs::path& dir, const char* mode,
                                             std::map<std::string, std::string> env = {},
                                             std::vector<std::string> unset = {}) {
  // The caller may already have put a plug-in folder or a scanner in dir; existing folders are
  // accepted.
  fs::create_directories(dir);
  fs::path exe = dir / "probe";
  fs::copy_file(LUMORA_STARTUP_PROBE, exe, fs::copy_options::overwrite_existing);
  ProcessOptions options;
  options.env = std::move(env);
  // Keeps the settings of the machine that runs the tests out of the probe. Some tests pass APPDIR
  // or GST_REGISTRY_1_0 in env although both are listed here, so they rely on env winning over
  // this list.
  options.unset_env = {
      "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_REGISTRY_1_0", "GST_PLUGIN_SCANNER_1_0", "APPDIR", "GST_PLUGIN_PATH",
      "GST_PLUGIN_PATH_1_0"};
  for (auto& u : unset) options.unset_env.push_back(std::move(u));
  options.capture_stdout = true;
  auto result = lumora::testing::run({exe.string(), mode}, options);
  // A fatal assertion can't be used in a function that returns a value, so a failed run is
  // recorded and its output is still parsed.
  EXPECT_EQ(result.status, 0) << result.out;
  // "NAME=value" and "fact: value" lines; "NAME unset" is left out.
  std::map<std::string, std::string> facts;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // Only GST_ lines are split at the equals sign. For a fact, the right side of += is evaluated
    // before facts[...] creates the entry, so contains is still false the first time and no line
    // feed leads the value. Two "init: ok" lines become "ok\nok".
    if (auto eq = line.find('='); eq != std::string::npos && line.starts_with("GST_"))
      facts[line.substr(0, eq)] = line.substr(eq + 1);
    else if (auto colon = line.find(": "); colon != std::string::npos)
      facts[line.substr(0, colon)] +=
          (facts.contains(line.substr(0, colon)) ? "\n" : "") + line.substr(colon + 2);
  }
  return facts;
}

TEST(Configure, SetsOnlyUnsetVariablesAndCreatesTheCacheOnlyWhenNeeded) {
  TempDir t;
  fs::path cache = t.path() / "xdg-cache" / "net.lumora.tandem";
  std::map<std::string, std::string> base{{"XDG_CACHE_HOME", (t.path() / "xdg-cache").string()}};

  // With neither a plug-in folder nor APPDIR, configure sets nothing and creates no cache folder.
  auto bare = run_probe(t.path() / "bare", "configure", base);
  EXPECT_TRUE(bare.empty());
  EXPECT_FALSE(fs::exists(cache));

  auto appdir_env = base;
  // APPDIR alone is enough to get a registry path, even with no plug-in folder beside the
  // executable.
  appdir_env["APPDIR"] = "/opt/lumora";
  auto appdir = run_probe(t.path() / "appimage", "configure", appdir_env);
  EXPECT_EQ(appdir, (std::map<std::string, std::string>{
                        {"GST_REGISTRY_1_0", (cache / "gstreamer-registry.bin").string()}}));
  EXPECT_TRUE(fs::is_directory(cache));

  fs::path bundle = t.path() / "bundle";
  fs::create_directories(bundle / "gstreamer-1.0");
  touch(bundle / "gst-plugin-scanner");
  auto preset_env = base;
  // A value that is already set is kept, while the other two variables are still filled in around
  // it.
  preset_env["GST_REGISTRY_1_0"] = "/mine/registry.bin";
  auto preset = run_probe(bundle, "configure", preset_env);
  EXPECT_EQ(preset, (std::map<std::string, std::string>{
                        {"GST_PLUGIN_SYSTEM_PATH_1_0", (bundle / "gstreamer-1.0").string()},
                        {"GST_REGISTRY_1_0", "/mine/registry.bin"},
                        {"GST_PLUGIN_SCANNER_1_0", (bundle / "gst-plugin-scanner").string()}}));
}

TEST(Configure, CacheFolderFallsBackFromXdgToHomeToTemp) {
  TempDir t;
  fs::path home = t.path() / "home";
  fs::path tmp = t.path() / "tmp";
  fs::create_directories(tmp);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    fs::path registry;
  };
  const Case cases[] = {
      {"home",
       {{"HOME", home.string()}},
       {"XDG_CACHE_HOME"},
       home / ".cache/net.lumora.tandem/gstreamer-registry.bin"},
      {"relative xdg counts as unset",
       {{"HOME", home.string()}, {"XDG_CACHE_HOME", "relative/cache"}},
       {},
       home / ".cache/net.lumora.tandem/gstreamer-registry.bin"},
      {"empty xdg counts as unset",
       {{"HOME", home.string()}, {"XDG_CACHE_HOME", ""}},
       {},
       home / ".cache/net.lumora.tandem/gstreamer-registry.bin"},
      {"temp",
       {{"TMPDIR", tmp.string()}},
       {"XDG_CACHE_HOME", "HOME"},
       tmp / "net.lumora.tandem/gstreamer-registry.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    // Makes configure set the registry path without a plug-in folder; that path then shows which
    // cache folder was chosen.
    env["APPDIR"] = "/opt/lumora";
    auto facts = run_probe(t.path() / c.name, "configure", env, c.unset);
    EXPECT_EQ(facts["GST_REGISTRY_1_0"], c.registry.string());
    // The home folder is not created by this test, so missing parents have to be created as well.
    EXPECT_TRUE(fs::is_directory(c.registry.parent_path()));
  }
}

TEST(Init, RunsOnceForConcurrentCallersAndRegistersOurElements) {
  TempDir t;
  fs::path bundle = t.path() / "bundle";
  fs::create_directories(bundle / "gstreamer-1.0");
  auto facts = run_probe(bundle, "init", {{"XDG_CACHE_HOME", (t.path() / "cache").string()}});
  // One line from each of the eight threads, joined by run_probe.
  EXPECT_EQ(facts["init"], "ok\nok\nok\nok\nok\nok\nok\nok");
  EXPECT_EQ(facts["initialised logs"], "1");
  EXPECT_EQ(facts["playout factory rank"], "64");
  EXPECT_EQ(facts["congestion plug-in"], "yes");
  EXPECT_EQ(facts["rtpgccbwe"], "yes");
  // GStreamer started on the bundled (here: empty) plug-in folder, not on the system's.
  EXPECT_EQ(facts["videotestsrc"], "no");
  EXPECT_EQ(facts["GST_PLUGIN_SYSTEM_PATH_1_0"], (bundle / "gstreamer-1.0").string());
}

TEST(Init, FailedStartIsStoredAndNeverRetried) {
  TempDir t;
  auto facts = run_probe(t.path() / "bin", "fail");
  // The first text comes from the failing start itself and the second from the stored result, as
  // the single run below confirms.
  EXPECT_EQ(facts["init"], "gstreamer init: no display of plug-ins\ngstreamer init: no display of plug-ins");
  EXPECT_EQ(facts["runs"], "1");
}

}  // namespace
}  // namespace lumora::media
