// Reads arbitrary bytes as the portal's restore-token file. A token comes back only from UTF-8 that
// is not all white space, trimmed at both ends, and a saved token loads back as it was saved.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "lumora/core/text.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/session/portal_token.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumora;
using namespace lumora::session;

void check(bool ok) {
  if (!ok) std::abort();
}

fs::path state_folder;

// The state folder of this process: in memory where there is /dev/shm, removed at the exit.
void use_own_state_folder() {
  std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string pattern = base + "/lumora-fuzz-state-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr);
  check(::setenv("XDG_STATE_HOME", pattern.c_str(), 1) == 0);
  state_folder = pattern;
  fs::create_directories(state_folder / "lumora");
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(state_folder, ignored);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (use_own_state_folder(), true);
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = portal_token::path(false);
  check(file.has_value());
  std::ofstream(*file, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));

  const auto token = portal_token::load(false);
  const std::string_view expected = lumora::trim_white_space(text);
  if (!is_utf8(text) || expected.empty()) {
    check(!token);
    return 0;
  }
  check(token.has_value() && *token == expected);

  portal_token::save(true, *token);
  const auto reread = portal_token::load(true);
  check(reread.has_value() && *reread == *token);
  return 0;
}
