/*
 * Serves the application's embedded page from memory. A request URI is reduced to a decoded path,
 * the path is tried as several table keys, and the first hit is unpacked with Brotli and labelled
 * with a content type. HTML also passes through apply_policy, which yields both the body and its
 * Content-Security-Policy header, so the two must come from the same call. Lookups are binary
 * searches, so the tables have to be sorted by key.
 */
#include "lumora/desktop/page.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "lumora/core/hex.hpp"
#include "lumora/core/random.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/desktop/config.hpp"

namespace lumora::desktop {
namespace {

constexpr std::size_t kChunk = 4096;

// "%XX" becomes the byte; anything else, a malformed escape included, stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The second digit must still be inside the text: in "%41" it sits at index 2 of 3 characters
    // and the result is 4 * 16 + 1 = 65, "A", while a trailing "%4" is copied unchanged.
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
  // Escapes can spell bytes that are not valid UTF-8, such as "%FF". The repair waits until all
  // bytes are joined, as one character may be spread over several escapes.
  return utf8_lossy(out);
}

// The length is checked before memcmp, so content shorter than the magic does not match and is not
// read past its end.
bool starts_with(std::span<const std::uint8_t> data, std::string_view magic, std::size_t at = 0) {
  return data.size() >= at + magic.size() && std::memcmp(data.data() + at, magic.data(), magic.size()) == 0;
}

// Binary formats told by their first bytes; text is judged by the requested extension.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> data) {
  if (starts_with(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(data, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) return "image/gif";
  // RIFF is a container for several formats; the form type at offset 8, after the four-byte size,
  // tells WebP from the rest.
  if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return "image/webp";
  if (starts_with(data, "wOFF")) return "font/woff";
  if (starts_with(data, "wOF2")) return "font/woff2";
  if (starts_with(data, "%PDF-")) return "application/pdf";
  // The length is spelled out because the magic begins with a zero byte: a view made from the
  // plain literal would have length 0 and match everything.
  if (starts_with(data, std::string_view("\0asm", 4))) return "application/wasm";
  return std::nullopt;
}

std::uint64_t os_nonce() {
  std::uint64_t n = 0;
  secure_random(std::span(reinterpret_cast<std::uint8_t*>(&n), sizeof n));
  return n;
}

Response text_response(int status, std::string_view content_type, std::string_view text) {
  Response r;
  r.status = status;
  r.content_type = content_type;
  r.body.assign(text.begin(), text.end());
  return r;
}

}  // namespace

// Feeds the decoder pieces of up to kChunk bytes and collects the output through a buffer of that
// size. Only a stream that ends exactly at the last input byte gives a result; an empty, cut or
// corrupt one, or a decoder that cannot be created, gives nullopt.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(std::max<std::size_t>(stream.size(), kChunk));
  std::uint8_t chunk[kChunk];
  std::size_t offset = 0;
  for (;;) {
    std::size_t in_size = std::min(kChunk, stream.size() - offset);
    const std::uint8_t* in = stream.data() + offset;
    const std::size_t in_before = in_size;
    BrotliDecoderResult result;
    // A small piece of input can unpack to many buffers, so the buffer is emptied and the call
    // repeated while the decoder asks for room. It advances in and in_size itself.
    do {
      std::size_t avail_out = kChunk;
      std::uint8_t* next_out = chunk;
      result = BrotliDecoderDecompressStream(state.get(), &in_size, &in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), chunk, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Adds what was consumed, not what was offered. Bytes behind the end of the stream stay
    // counted in in_size, and the comparison with stream.size() relies on that.
    offset += in_before - in_size;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was stored.
      if (offset != stream.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (offset >= stream.size()) return std::nullopt;  // truncated
  }
}

// Needs the entries in ascending key order, or present keys are missed. The pointer leads into the
// table and is good only as long as its entries are.
const PageEntry* find_entry(const PageTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const PageEntry& e, std::string_view k) { return e.key < k; });
  return it != table.entries.end() && it->key == key ? &*it : nullptr;
}

bool PageAssets::contains(std::string_view key) const { return find_entry(*table_, key) != nullptr; }

// An unknown key and an entry that fails to decode both give nullopt, and the caller cannot tell
// them apart.
std::optional<std::vector<std::uint8_t>> PageAssets::get(std::string_view key) const {
  const PageEntry* e = find_entry(*table_, key);
  if (!e) return std::nullopt;
  return brotli_decode(e->brotli);
}

// The global sources come first, then those of the page; a page without a record of its own gets
// the global ones alone.
std::vector<HashSource> PageAssets::hash_sources(std::string_view html_key) const {
  std::vector<HashSource> out(table_->global_hashes.begin(), table_->global_hashes.end());
  auto it = std::lower_bound(table_->pages.begin(), table_->pages.end(), html_key,
                             [](const PageHashes& p, std::string_view k) { return p.key < k; });
  if (it != table_->pages.end() && it->key == html_key)
    out.insert(out.end(), it->sources.begin(), it->sources.end());
  return out;
}

// Names compare without regard to case. Content-Type has its own field and is answered before the
// list is searched; of repeated headers the first wins. The view points into this response.
std::optional<std::string_view> Response::header(std::string_view name) const {
  auto same = [&](std::string_view other) {
    return other.size() == name.size() &&
           std::equal(other.begin(), other.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (same("Content-Type")) return content_type;
  for (const auto& [k, v] : headers) {
    if (same(k)) return v;
  }
  return std::nullopt;
}

// The svg extension decides at once, then known first bytes, then the table: PNG data requested as
// "a.txt" is image/png. A path with no extension or an unlisted one, such as "about", gives
// text/html.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> content) {
  std::size_t dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "svg") return "image/svg+xml";
  if (auto sniffed = sniff(content)) return std::string(*sniffed);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "text/html";
}

std::string request_path(std::string_view uri, std::string_view origin) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string_view path = uri.starts_with(origin) ? uri.substr(origin.size()) : std::string_view{};
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string origin_of(std::string_view uri) {
  std::size_t colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::size_t end = uri.find_first_of("/?#", colon + 3);
  std::string out(uri.substr(0, end));
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(colon), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

Response PageServer::serve(std::string_view uri) const {
  std::string path = request_path(uri, origin);
  std::string key = path.starts_with('/') ? path : "/" + path;
  // For "about" the order is "/about", "/about.html", "/about/index.html", "/index.html". The last
  // one lets a path unknown to the table still bring up the main page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  const std::string* found = nullptr;
  for (const auto& c : candidates) {
    if (assets.contains(c)) {
      found = &c;
      break;
    }
  }
  std::optional<std::vector<std::uint8_t>> bytes;
  if (found) bytes = assets.get(*found);
  // Reached when not even "/index.html" is in the table, or when the chosen entry does not decode.
  if (!bytes) {
    std::string_view shown = path;
    if (shown.starts_with('/')) shown.remove_prefix(1);
    return text_response(500, "text/plain", "asset not found: " + std::string(shown));
  }

  Response r;
  r.content_type = content_type_for(path, *bytes);
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (found->ends_with(".html")) {
    auto hashes = assets.hash_sources(*found);
    auto applied = apply_policy(
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())), policy,
        hashes, nonce ? nonce : std::function<std::uint64_t()>(os_nonce));
    r.headers.emplace_back("Content-Security-Policy", std::move(applied.policy));
    r.body.assign(applied.html.begin(), applied.html.end());
  } else {
    r.body = std::move(*bytes);
  }
  return r;
}

const PageServer& page_server() {
  // Built once, on the first call. The empty last field leaves nonce unset, so serve falls back to
  // os_nonce.
  static const PageServer server{PageAssets(embedded_page()), kPageOrigin, kContentSecurityPolicy, {}};
  return server;
}

}  // namespace lumora::desktop
