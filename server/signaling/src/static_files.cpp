/*
 * Maps a request target to a file under one root folder, or to the reason why there is none.
 * StaticDir::lookup cuts off the query, decodes the path, drops or refuses its segments, and then
 * resolves symlinks and compares the real path with the real root. A folder is answered with its
 * index.html, or with a redirect when the trailing slash is absent. Nothing is opened here: the
 * result carries the path, size and content type.
 */
#include "static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <system_error>
#include <utility>

#include "lumora/core/hex.hpp"

namespace lumora::signaling::detail {
namespace fs = std::filesystem;
namespace {

// A '%' without two hex digits after it stays as it is: "%41" becomes "A", while "%4" and "%zz"
// pass through unchanged. Decoding runs once, so "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The folder-relative path of a decoded request path; nothing when a segment tries to climb out
// or holds a NUL byte.
std::optional<fs::path> relative_path(std::string_view decoded) {
  // Segments are split after decoding, so "%2e%2e" is seen as ".." and "%2F" as a separator. Empty
  // and "." segments vanish: "/a//./b/" gives "a/b". No segment contains a slash, so appending one
  // can't replace the path with an absolute one.
  fs::path relative;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string_view::npos) end = decoded.size();
    std::string_view segment = decoded.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\0') != std::string_view::npos) return std::nullopt;
    relative /= fs::path(segment);
  }
  return relative;
}

// Compares whole path components, so "/srv/web-old" is not inside "/srv/web" although the text
// starts alike. Both paths must be canonical; the root counts as inside itself.
bool inside(const fs::path& root, const fs::path& path) {
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// A regular file inside `root`, after every symlink is resolved.
Lookup regular_file(const fs::path& root, const fs::path& candidate, const fs::path& name) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return NotFound{};
    return Unreadable{ec.message()};
  }
  if (!inside(root, real)) return NotFound{};
  auto status = fs::status(real, ec);
  if (ec || !fs::is_regular_file(status)) return NotFound{};
  auto size = fs::file_size(real, ec);
  if (ec) return Unreadable{ec.message()};
  return StaticFile{real, size, std::string(content_type_for(name))};
}

}  // namespace

StaticDir::StaticDir(const fs::path& root) : root_(fs::absolute(root)) {}

Lookup StaticDir::lookup(std::string_view target) const {
  std::string_view raw_path = target.substr(0, target.find('?'));
  if (raw_path.empty() || raw_path.front() != '/') return NotFound{};
  std::string decoded = percent_decode(raw_path);
  auto relative = relative_path(decoded);
  if (!relative) return NotFound{};

  std::error_code ec;
  // Resolved on each lookup, so a root that appears or is relinked while the server runs is picked
  // up.
  fs::path root = fs::canonical(root_, ec);
  if (ec) return NotFound{};
  fs::path candidate = root / *relative;
  fs::path real = fs::canonical(candidate, ec);
  // A failed canonical is not reported here; regular_file below resolves the path again and sorts
  // the error into not found or unreadable.
  if (!ec && inside(root, real) && fs::is_directory(real, ec)) {
    if (decoded.back() != '/') {
      // Relative to the request, so that no request target can point the browser elsewhere.
      std::string location(raw_path.substr(raw_path.rfind('/') + 1));
      location += '/';
      if (raw_path.size() < target.size()) location += target.substr(raw_path.size());
      return Redirect{std::move(location)};
    }
    return regular_file(root, candidate / "index.html", "index.html");
  }
  return regular_file(root, candidate, relative->filename());
}

std::string_view content_type_for(const fs::path& path) {
  // Keep the count equal to the rows: spare slots would hold empty suffixes and match files
  // without an extension.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".wasm", "application/wasm"},
      {".txt", "text/plain"},       {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".mp4", "video/mp4"},
      {".webm", "video/webm"},      {".mp3", "audio/mpeg"},
  }};
  std::string ext = path.extension().string();
  // tolower needs a value in unsigned char range, hence the parameter type.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace lumora::signaling::detail
