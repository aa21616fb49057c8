#pragma once
// Static files under one folder, for the receiver web page. A request never leaves the folder:
// ".." segments are refused, and a path (or symlink) that resolves outside it is not found.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace lumora::signaling::detail {

struct StaticFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string content_type;
};
struct NotFound {};
// A folder asked for without its trailing slash: relative links in its index page need it.
struct Redirect {
  std::string location;
};
// The file exists but cannot be read (permissions, I/O).
struct Unreadable {
  std::string reason;
};
using Lookup = std::variant<StaticFile, NotFound, Redirect, Unreadable>;

class StaticDir {
 public:
  // A relative folder is taken relative to the current directory at construction.
  explicit StaticDir(const std::filesystem::path& root);
  // `target`: the request target as sent ("/app/main.js?v=3").
  Lookup lookup(std::string_view target) const;

 private:
  std::filesystem::path root_;
};

// By file extension, case-insensitive; "application/octet-stream" when unknown.
std::string_view content_type_for(const std::filesystem::path& path);

}  // namespace lumora::signaling::detail
