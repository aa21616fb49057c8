#pragma once
// Files that hold secrets or state the user must not lose half of (pairing keys, restore tokens).

#include <filesystem>
#include <string_view>

#include "lumora/core/error.hpp"

namespace lumora {

// Replaces `file` with `data`, readable by its owner only (mode 0600, whatever the umask): the
// text goes whole into a temporary file beside it, reaches the disk, and is renamed over `file`,
// whose folder is then flushed too. A crash or a full disk leaves the old content or the new one,
// never a part of one nor a stray temporary file. The folder must exist. Fails with the system's
// error text, and then `file` is as it was.
Result<> write_private_file(const std::filesystem::path& file, std::string_view data);

}  // namespace lumora
