// The session driver as people and the end-to-end tests use it. Runs in a private network
// namespace (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lumora/protocol/json.hpp"
#include "lumora/session/records.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::session {
namespace {

using testing::ProcessOptions;
using testing::run;
using testing::TempDir;

// Puts the program's path in front, so callers pass just the subcommand and its flags. Standard
// output is captured whatever the options say.
testing::RunResult driver(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), LUMORA_SESSION_DRIVER);
  options.capture_stdout = true;
  return run(args, options);
}

TEST(Driver, DefaultConfigIsTheLibrarysDefault) {
  auto r = driver({"default-config"}, {.env = {{"COMPUTERNAME", "Desk"}}});
  ASSERT_EQ(r.status, 0);
  // The expected text is computed in this process, so it needs the same variable the child was
  // given.
  setenv("COMPUTERNAME", "Desk", 1);
  EXPECT_EQ(r.out, json::to_json(SessionConfig::defaults()) + "\n");
  unsetenv("COMPUTERNAME");
}

TEST(Driver, LocalAddressesAndForgettingTheCaptureChoice) {
  auto r = driver({"local-ipv4s"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");

  TempDir state;
  std::filesystem::create_directories(state.path() / "lumora");
  for (const char* name : {"portal-restore-token", "portal-restore-token-window"})
    std::ofstream(state.path() / "lumora" / name) << "tok";
  // The child looks for its state under the temporary directory, which keeps the test away from
  // the user's own saved choices.
  r = driver({"forget-capture-choice"}, {.env = {{"XDG_STATE_HOME", state.path().string()}}});
  EXPECT_EQ(r.status, 0);
  // is_empty throws on a missing path, so the directory itself has to outlive the two files.
  EXPECT_TRUE(std::filesystem::is_empty(state.path() / "lumora"));
}

TEST(Driver, RefusesCommandLinesItDoesNotKnow) {
  // One case for each check in main: no subcommand, a name not in the table, and one argument
  // where default-config takes none.
  for (auto args : {std::vector<std::string>{}, {"nonsense"}, {"default-config", "extra"}})
    EXPECT_EQ(driver(args, {.quiet = true}).status, 2);
}

}  // namespace
}  // namespace lumora::session
