/*
 * Checks how a base directory is chosen from an XDG variable, with a folder under HOME as the
 * fallback.
 */
#include "lumora/core/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumora {
namespace {

TEST(XdgBaseDir, EmptyOrRelativeValuesCountAsUnset) {
  setenv("HOME", "/home/u", 1);
  struct Case {
    const char* value;  // nullptr: unset
    const char* expected;
  };
  for (const Case& c : {Case{nullptr, "/home/u/.cache"}, Case{"", "/home/u/.cache"},
                        Case{"rel/dir", "/home/u/.cache"}, Case{"/var/cache/x", "/var/cache/x"}}) {
    // The environment is shared by the whole process, so each row must overwrite or remove what
    // the previous one left.
    if (c.value) setenv("XDG_CACHE_HOME", c.value, 1);
    else unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(xdg_base_dir("XDG_CACHE_HOME", ".cache")->string(), c.expected);
  }
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(xdg_base_dir("XDG_CACHE_HOME", ".cache"));
}

}  // namespace
}  // namespace lumora
