#pragma once
// The interface page, embedded when the executable is built: every file as one Brotli stream,
// the CSP hash sources of the script files and of each HTML page's inline scripts, and the rules
// by which a request under the page scheme is answered.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/core/error.hpp"

namespace lumora::desktop {

enum class HashKind : std::uint8_t { script, style };

// "'sha256-<Base64 of the SHA-256 digest>'", 53 characters.
struct HashSource {
  std::string_view text;
  HashKind kind = HashKind::script;
};

struct PageEntry {
  std::string_view key;  // "/" + path within the page
  std::span<const std::uint8_t> brotli;
  std::size_t plain_size = 0;
};

struct PageHashes {
  std::string_view key;  // an HTML file's key
  std::span<const HashSource> sources;
};

// Entries and per-page lists sorted by key.
struct PageTable {
  std::span<const PageEntry> entries;
  std::span<const HashSource> global_hashes;
  std::span<const PageHashes> pages;
};

// The table compiled into the executable.
const PageTable& embedded_page();

class PageAssets {
 public:
  explicit PageAssets(const PageTable& table) : table_(&table) {}

  // The file's bytes, decoded afresh into a buffer of its own; nothing when the key is missing or
  // its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The global script hashes, then the page's own (none when the page is not in the table).
  std::vector<HashSource> hash_sources(std::string_view html_key) const;
  const PageTable& table() const { return *table_; }

 private:
  const PageTable* table_;
};

// Decodes one Brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// Placeholders that a page may carry where each occurrence gets a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "{{LUMORA_SCRIPT_NONCE}}";
inline constexpr std::string_view kStyleNoncePlaceholder = "{{LUMORA_STYLE_NONCE}}";

// The hash source of a script's exact bytes.
std::string hash_source(std::span<const std::uint8_t> bytes);
std::string hash_source(std::string_view text);
// The hash sources of a document's inline scripts (script elements without "src"), in document
// order.
std::vector<std::string> inline_script_hashes(std::string_view html);

// Fills the nonce placeholders of `html` (each occurrence its own nonce from `nonce`) and answers
// the policy for it: `policy` with "'self'", the nonces made and the hash sources added to
// "script-src" and "style-src" where there is anything to add.
struct PolicyResult {
  std::string html;
  std::string policy;
};
PolicyResult apply_policy(std::string html, std::string_view policy, std::span<const HashSource> hashes,
                          const std::function<std::uint64_t()>& nonce);

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::vector<std::uint8_t> body;

  // The value of a header (name compared without case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The content type for the requested path's extension, unless the content itself is a known
// binary format.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> content);

// The path a page request names: query and fragment cut, the origin prefix removed, one trailing
// "/" dropped, percent-decoded; "index.html" for the root, one leading "/" removed.
std::string request_path(std::string_view uri, std::string_view origin);

// "scheme://host[:port]" of an absolute URI; empty when it has none.
std::string origin_of(std::string_view uri);

struct PageServer {
  PageAssets assets;
  std::string_view origin;
  std::string_view policy;
  std::function<std::uint64_t()> nonce;  // the OS's random source when empty

  // Answers a request URI under the page scheme; a path with no file behind it and no fallback
  // answers 500 "asset not found: {path}".
  Response serve(std::string_view uri) const;
};

// The server for the embedded page under the shell's scheme and policy.
const PageServer& page_server();

}  // namespace lumora::desktop
