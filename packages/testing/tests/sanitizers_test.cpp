// The sanitizer stages still catch what they are for, with the options and suppression files their
// test presets give every test (this test's environment): each fault of sanitizer_canary is
// reported and fails its process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumora/testing/process.hpp"

namespace lumora::testing {
namespace {

struct Case {
  const char* mode;
  bool system_stacks;               // with the options of the tests that unwind in full
  std::vector<const char*> report;  // texts the sanitizer's report holds
};

RunResult canary(const Case& c) {
  ProcessOptions options;
  if (c.system_stacks) {
    const char* given = std::getenv("LSAN_OPTIONS");
    options.env["LSAN_OPTIONS"] = std::string(given ? given : "") + ":" + LUMORA_SYSTEM_STACK_LSAN_OPTIONS;
  }
  // The report goes to standard error: take it with the output.
  return run({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1", LUMORA_SANITIZER_CANARY, c.mode}, options,
             std::chrono::seconds(60));
}

TEST(SanitizerCanary, EveryFaultIsReportedAndFailsItsProcess) {
  const Case cases[] = {
      {"use-after-free", false, {"ERROR: AddressSanitizer: heap-use-after-free", "canary_use_after_free"}},
      {"use-after-free", true, {"ERROR: AddressSanitizer: heap-use-after-free", "canary_use_after_free"}},
      {"leak", false, {"ERROR: LeakSanitizer: detected memory leaks", "canary_leak"}},
      {"leak", true, {"ERROR: LeakSanitizer: detected memory leaks", "canary_leak"}},
      // Fast unwinding stops in GLib: the leak is reported, though without our frame.
      {"glib-leak", false, {"ERROR: LeakSanitizer: detected memory leaks", "g_malloc"}},
      // The suppressions of GLib's own blocks do not take it, and our frame is named.
      {"glib-leak", true, {"ERROR: LeakSanitizer: detected memory leaks", "g_strdup", "canary_glib_leak"}},
      {"overflow", false, {"runtime error: signed integer overflow", "canary_overflow"}},
      {"race", false, {"WARNING: ThreadSanitizer: data race", "canary_race"}},
  };
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.system_stacks ? ", unwound in full" : ""));
    const RunResult r = canary(c);
    if (r.status == 0 && r.out == "unchecked\n") continue;
    ++checked;
    EXPECT_NE(r.status, 0) << r.out;
    for (const char* text : c.report) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  if (checked == 0) GTEST_SKIP() << "a build without sanitizers";
}

}  // namespace
}  // namespace lumora::testing
