/*
 * Runs real programs and checks what comes back: both output streams, the exit code, or an error.
 */
#include "lumora/core/subprocess.hpp"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(RunProgram, CapturesOutputsStatusAndEnvironment) {
  ProgramOptions o;
  o.env["LUMORA_PROBE"] = "ж";
  // A nonzero exit code is still a successful result; the caller has to look at it.
  auto r = run_program("sh", {"-c", "printf '%s' \"$LUMORA_PROBE\"; echo oops >&2; read x; exit 3"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "ж");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3);  // `read` saw end of file at once: standard input is closed
}

TEST(RunProgram, MissingProgramAndTimeoutAreErrors) {
  auto missing = run_program("lumora-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
  ProgramOptions o;
  // The limit is far below the five seconds of sleep, so the timeout must end the wait.
  o.timeout = std::chrono::milliseconds(100);
  auto slow = run_program("sleep", {"5"}, o);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "sleep did not finish within 100ms");
}

}  // namespace
}  // namespace lumora
