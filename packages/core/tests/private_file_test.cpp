/*
 * Tests that a private file is replaced as a whole or not at all. Each test works in a temporary
 * directory of its own, writes through the function under test, then reads back contents,
 * permission bits and directory entries. Two process-wide settings, the umask and the file size
 * limit, are changed on the way and put back before the results are asserted.
 */
#include "lumora/core/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lumora {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
 protected:
  PrivateFile() {
    std::string pattern = (fs::temp_directory_path() / "lumora-private-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string.
    dir_ = ::mkdtemp(pattern.data());
  }
  ~PrivateFile() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Directory iteration has no fixed order, so a caller that compares names must sort them first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(PrivateFile, ReplacesTheFileWholeAndOwnerOnlyUnderAPermissiveUmask) {
  const fs::path file = dir_ / "keys.json";
  // With a mask of 0 the system removes no permission bits, so the 0600 found below must come from
  // the write itself.
  const mode_t old_umask = ::umask(0);
  // An existing file that others could read is replaced by a private one, not rewritten in place.
  { std::ofstream(file) << "old content that is longer than the new one"; }
  fs::permissions(file, fs::perms::all);
  auto written = write_private_file(file, "new");
  const std::string big(1 << 20, 'x');
  auto rewritten = write_private_file(dir_ / "big", big);
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(read(dir_ / "big"), big);
  for (const auto& name : {"keys.json", "big"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(names().size(), 2u) << "no temporary file is left";
}

// A write that the system cuts short (a full disk, here the file size limit), a target that the
// rename cannot replace, a missing folder: the error is the system's text, the old content stays,
// and nothing is left behind.
TEST_F(PrivateFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "token";
  ASSERT_TRUE(write_private_file(file, "kept"));

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The 65536 bytes
  // written below exceed 4096 and cannot fit.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with an error
  // instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto too_large = write_private_file(file, std::string(1 << 16, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().to_string(), "File too large");
  EXPECT_EQ(read(file), "kept");

  // A rename cannot put a regular file over a directory.
  fs::create_directory(dir_ / "a-folder");
  auto over_folder = write_private_file(dir_ / "a-folder", "text");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().to_string(), "Is a directory");

  auto no_folder = write_private_file(dir_ / "missing" / "token", "text");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().to_string(), "No such file or directory");

  auto left = names();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a-folder", "token"}));
}

}  // namespace
}  // namespace lumora
