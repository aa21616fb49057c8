// The headless portal stack itself: private folders and bus, the portal on the bus, nothing
// activatable, and nothing left running once it stops, also when it starts again on the same root.
#include "lumora/testing/portal_stack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lumora::testing {
namespace {

using namespace std::chrono_literals;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PortalStackFixture, ComesUpPrivatelyAndLeavesNothingRunning) {
  if (auto why = PortalStack::unavailable()) GTEST_SKIP() << *why;
  TempDir root;
  std::filesystem::path runtime;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "started again on the same root");
    PortalStack stack(root.path());
    RecordProperty(start == 0 ? "first_start_ms" : "second_start_ms",
                   std::to_string(stack.start_time().count()));
    runtime = stack.runtime_dir();
    struct stat st {};
    ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(PortalStack::processes_of(runtime).empty());

    ProcessOptions client{.env = stack.client_env()};
    // The bus activates nothing: its only activatable name is its own.
    auto activatable = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListActivatableNames"},
                           client, 10s);
    EXPECT_EQ(activatable.status, 0);
    EXPECT_EQ(activatable.out, "(['org.freedesktop.DBus'],)\n");
    auto version =
        run({"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
             "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.DBus.Properties.Get",
             "org.freedesktop.portal.ScreenCast", "version"},
            client, 10s);
    EXPECT_EQ(version.status, 0) << stack.logs();
    EXPECT_NE(version.out.find("<uint32 "), std::string::npos) << version.out;
    EXPECT_EQ(stack.chooser_runs(), 0);

    stack.stop();
    EXPECT_EQ(PortalStack::processes_of(runtime), std::vector<int>{});
  }
}

// sway crashes while starting about once in a hundred starts: the stack starts once more then, but
// a sway that never comes up is a failure, and the first attempt leaves nothing behind.
TEST(PortalStackFixture, ASwayThatDiesWhileStartingIsStartedOnceMore) {
  if (auto why = PortalStack::unavailable()) GTEST_SKIP() << *why;
  TempDir bin;
  const auto crashes = bin.path() / "crashes";
  {
    std::ofstream sway(bin.path() / "sway");
    sway << "#!/bin/sh\n"
         << "n=$(cat '" << crashes.string() << "')\n"
         << "if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > '" << crashes.string() << "'; kill -SEGV $$; fi\n"
         << "exec /usr/bin/sway \"$@\"\n";
  }
  std::filesystem::permissions(bin.path() / "sway", std::filesystem::perms::owner_all);
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);

  TempDir root;
  std::ofstream(crashes) << "1\n";
  {
    PortalStack stack(root.path());
    EXPECT_EQ(read(crashes), "0\n") << "the first sway crashed";
    ProcessOptions client{.env = stack.client_env()};
    EXPECT_EQ(
        run({"gdbus", "wait", "--session", "--timeout", "5", "org.freedesktop.portal.Desktop"}, client, 10s)
            .status,
        0);
  }
  EXPECT_EQ(PortalStack::processes_of(root.path() / "run"), std::vector<int>{});

  std::ofstream(crashes) << "2\n";
  try {
    PortalStack stack(root.path());
    ADD_FAILURE() << "a sway that crashes twice must fail the stack";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("sway did not start")) << e.what();
  }
  EXPECT_EQ(PortalStack::processes_of(root.path() / "run"), std::vector<int>{});
}

}  // namespace
}  // namespace lumora::testing
