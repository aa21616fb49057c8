// Start-up of the real executable up to the window, and the shell's log plug-in.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lumora/core/subprocess.hpp"
#include "lumora/desktop/app.hpp"
#include "lumora/desktop/shell.hpp"
#include "lumora/desktop/shell_log.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::desktop {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file, so a failed check
// on the text does not by itself tell the two apart.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compared with the whole of stderr below, so it has to match byte for byte, final newline
// included. In the case with LUMORA_LOG=debug that also means no log line may reach stderr before
// the session check ends the program.
const std::string kNoSession =
    "Нет графической сессии (DISPLAY и WAYLAND_DISPLAY пусты).\n"
    "Десктопному приложению нужен рабочий стол; для работы без него используйте lumora-cli — см. "
    "docs/BUILD.md.\n";

TEST(Startup, GraphicalSessionCheck) {
  testing::TempDir home;
  const std::string app =
      (fs::path(std::getenv("LUMORA_BINARY_DIR")) / "apps/desktop/shell/lumora_desktop").string();
  struct Case {
    std::vector<std::string> env;  // arguments of env(1) before the program
    int status;
    bool no_session_message;
  };
  const Case cases[] = {
      {{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, 2, true},
      {{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "LUMORA_LOG=debug"}, 2, true},
      // Presence is all that counts: start-up goes on, and opening the display fails.
      {{"-u", "WAYLAND_DISPLAY", "DISPLAY="}, 101, false},
      {{"-u", "DISPLAY", "WAYLAND_DISPLAY="}, 101, false},
      {{"-u", "DISPLAY", "WAYLAND_DISPLAY=lumora-no-such-socket"}, 101, false},
      {{"-u", "WAYLAND_DISPLAY", "DISPLAY=:4093", "LUMORA_LOG=not a filter"}, 101, false},
  };
  for (const auto& c : cases) {
    // Order matters to env(1): its -u options must come before the first NAME=VALUE, and the
    // program comes last. A case may start with -u, so its entries go in ahead of HOME and the
    // other assignments; after them, "-u" would be taken for the program to run.
    std::vector<std::string> args = {"-u", "XDG_DATA_HOME"};
    args.insert(args.end(), c.env.begin(), c.env.end());
    // A Wayland socket name is looked up inside XDG_RUNTIME_DIR, so pointing it at the temporary
    // home keeps the program from reaching a compositor that runs on the machine.
    args.insert(args.end(), {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + home.path().string(),
                             "GDK_BACKEND=x11,wayland", app});
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.env, " ")));
    auto out = run_program("env", args, {.timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, c.status) << out->err;
    EXPECT_EQ(out->out, "");
    if (c.no_session_message) {
      EXPECT_EQ(out->err, kNoSession);
    } else {
      // Past the session check the toolkit may print lines of its own, so stderr is searched here
      // instead of compared whole.
      EXPECT_EQ(out->err.find("Нет графической сессии"), std::string::npos);
      EXPECT_NE(out->err.find("error while running the application: cannot open the display"),
                std::string::npos)
          << out->err;
    }
  }
}

TEST(Startup, SessionPresenceLooksAtDisplayFirst) {
  std::vector<std::string> asked;
  auto lookup = [&](std::map<std::string, std::string> env) {
    // `env` is a parameter of the outer lambda and is gone once that returns, so it is captured by
    // value; `asked` is shared by reference and collects the names from every lookup made here.
    return [&asked, env](const char* name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_TRUE(graphical_session_present(lookup({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "w"}})));
  // Has to come before the next call, because `asked` is never cleared. The single entry shows
  // that a DISPLAY which is set, even to nothing, settles the answer without asking for
  // WAYLAND_DISPLAY.
  EXPECT_EQ(asked, (std::vector<std::string>{"DISPLAY"}));
  EXPECT_TRUE(graphical_session_present(lookup({{"WAYLAND_DISPLAY", ""}})));
  EXPECT_FALSE(graphical_session_present(lookup({})));
  EXPECT_TRUE(build_context(page_server()));
}

TEST(ShellLog, RotatesAtTheLimitAndKeepsOneOldFile) {
  testing::TempDir dir;
  RotatingLogFile file(dir.path() / "logs", "t.log", 100);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(file.write_line(fmt::format("line {:02}", i)));  // 8 bytes each
  // 12 lines fit in 100 bytes: 0..11 went to the first file, 12..23 to the second, 24 is current.
  EXPECT_EQ(read(dir.path() / "logs/t.log"), "line 24\n");
  std::string old = read(dir.path() / "logs/t.log.1");
  EXPECT_TRUE(old.starts_with("line 12\n") && old.ends_with("line 23\n")) << old;
  EXPECT_LE(fs::file_size(dir.path() / "logs/t.log.1"), 100u);
  // A line longer than the limit still gets written, alone.
  ASSERT_TRUE(file.write_line(std::string(150, 'x')));
  EXPECT_EQ(fs::file_size(dir.path() / "logs/t.log"), 151u);
  EXPECT_EQ(read(dir.path() / "logs/t.log.1"), "line 24\n");

  // Folders cannot be created under /proc, not even by root, so this reaches the failure path
  // whoever runs the test.
  RotatingLogFile blocked("/proc/no-such-folder", "t.log");
  EXPECT_FALSE(blocked.write_line("x"));
}

TEST(ShellLog, ToolkitRecordsReachTheFileFromInfoUp) {
  testing::TempDir dir;
  install_shell_log(dir.path());
  // Both of GLib's entry points, g_log_structured and g_log, have to end up in the file. MESSAGE
  // must be the last key of a structured call, since its value is a printf format followed by the
  // arguments.
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "a warning %d", 1);
  g_log_structured("WebKit", G_LOG_LEVEL_INFO, "MESSAGE", "some info");
  g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "critical thing");
  g_log("Gdk", G_LOG_LEVEL_MESSAGE, "a message");
  g_log_structured("Gtk", G_LOG_LEVEL_DEBUG, "MESSAGE", "hidden debug");
  // Read while the log is still installed and open, so each record must have been written through
  // by the time its logging call returned.
  std::string text = read(dir.path() / kLogFileName);
  EXPECT_NE(text.find(" WARN Gtk: a warning 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO WebKit: some info\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR GLib-GObject: critical thing\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO Gdk: a message\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden debug"), std::string::npos) << text;
}

TEST(ShellLog, FoldersFollowTheDataAndCacheHomes) {
  setenv("XDG_DATA_HOME", "/data", 1);
  setenv("XDG_CACHE_HOME", "/cache", 1);
  EXPECT_EQ(log_dir(), fs::path("/data/net.lumora.tandem/logs"));
  EXPECT_EQ(webview_data_dir(), fs::path("/data/net.lumora.tandem/webview"));
  EXPECT_EQ(webview_cache_dir(), fs::path("/cache/net.lumora.tandem/webview"));
  // The checks above are EXPECTs, which carry on after a failure, so the variables are removed in
  // either case and do not leak into later tests of this process.
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
}

TEST(Shell, EventScriptDispatchesTheNamedEvent) {
  EXPECT_EQ(event_script("session-event", *json::parse(R"({"event":"stopped","x":"</script>\u2028"})")),
            "window.dispatchEvent(new "
            "CustomEvent(\"session-event\",{detail:{\"event\":\"stopped\",\"x\":\"</"
            "script>\u2028\"}}));");
}

}  // namespace
}  // namespace lumora::desktop
