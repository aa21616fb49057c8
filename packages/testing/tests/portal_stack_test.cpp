// The headless portal stack itself: private folders and bus, the portal on the bus, nothing
// activatable, and nothing left running once it stops, also when it starts again on the same root.
#include "lumora/testing/portal_stack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lumora::testing {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace lumora::testing
