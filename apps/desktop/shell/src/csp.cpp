/*
 * Hashes the inline scripts of an HTML page and completes its Content-Security-Policy with nonces
 * and hashes. A small tag scanner finds the script bodies, and `apply_policy` splits the policy
 * into directives, fills the nonce placeholders in the page and writes the directives back as
 * text. A hash covers a body's exact bytes, so a body changed after hashing no longer matches.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "lumora/desktop/page.hpp"

namespace lumora::desktop {
namespace {

// Only `text` is folded to lower case, so `word` must already be lower case. A match that would
// run past the end is false.
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  }
  return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (iequals_at(text, i, word)) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from `pos` (just after the tag name) to its ">"; answers the
// position after ">" and whether an attribute named `name` occurs.
std::pair<std::size_t, bool> scan_attributes(std::string_view html, std::size_t pos, std::string_view name) {
  bool found = false;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return {pos + 1, found};
    std::size_t start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
           html[pos] != '/') {
      ++pos;
    }
    // A stray "=" gives an empty name here; the step over it below keeps the loop moving.
    std::string attr(html.substr(start, pos - start));
    std::transform(attr.begin(), attr.end(), attr.begin(), [](unsigned char c) { return std::tolower(c); });
    if (attr == name) found = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      // A quoted value runs to its own closing quote, so a ">" inside it does not end the tag. An
      // unquoted one stops at a space or ">" and keeps its slashes, as in src=/a.js.
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        char quote = html[pos++];
        while (pos < html.size() && html[pos] != quote) ++pos;
        if (pos < html.size()) ++pos;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  // The tag never closed, so the caller sees an empty body at the end of the page.
  return {html.size(), found};
}

}  // namespace

std::string hash_source(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  // Base64 turns the 32 digest bytes into 4 * 11 = 44 characters, and EVP_EncodeBlock adds a NUL,
  // hence 45. The returned `n` leaves the NUL out.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string hash_source(std::string_view text) {
  return hash_source(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Gives one hash for each script without `src`, in page order; empty bodies and repeated ones are
// hashed too.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    // Scripts inside an HTML comment are skipped, and an unclosed comment ends the scan.
    if (html.substr(lt, 4) == "<!--") {
      std::size_t end = html.find("-->", lt + 4);
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // The character at lt + 7 follows "<script". It must end the tag name, or a tag such as
    // <scripts> would count as a script.
    if (!iequals_at(html, lt + 1, "script") || lt + 7 >= html.size() ||
        !(is_space(html[lt + 7]) || html[lt + 7] == '>' || html[lt + 7] == '/')) {
      pos = lt + 1;
      continue;
    }
    auto [body, has_src] = scan_attributes(html, lt + 7, "src");
    // The body ends at the first "</script" in any letter case, even inside a string literal, as
    // it does for an HTML parser. Without one it runs to the end of the page.
    std::size_t close = ifind(html, "</script", body);
    std::size_t body_end = close == std::string_view::npos ? html.size() : close;
    if (!has_src) out.push_back(hash_source(html.substr(body, body_end - body)));
    pos = close == std::string_view::npos ? html.size() : close + 8;
  }
  return out;
}

// With the policy "script-src 'self'", one script placeholder and a nonce of 7, the page gets 7 in
// its place and the policy becomes "script-src 'self' 'nonce-7'". Hashes follow the nonces.
PolicyResult apply_policy(std::string html, std::string_view policy, std::span<const HashSource> hashes,
                          const std::function<std::uint64_t()>& nonce) {
  // Directives in the order the policy names them; one created here goes last.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t semi = policy.find(';', start);
    std::string_view piece =
        policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    // One past the end stops the loop; a policy ending in ";" gives one more, empty piece, which
    // is skipped.
    start = semi == std::string_view::npos ? policy.size() + 1 : semi + 1;
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (piece.empty()) continue;
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w < piece.size()) {
      std::size_t blank = piece.find(' ', w);
      std::string_view word =
          piece.substr(w, blank == std::string_view::npos ? std::string_view::npos : blank - w);
      if (!word.empty()) words.emplace_back(word);
      w = blank == std::string_view::npos ? piece.size() : blank + 1;
    }
    // The piece is trimmed and not empty, so there is at least one word.
    std::string name = words.front();
    words.erase(words.begin());
    auto it =
        std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
      directives.emplace_back(std::move(name), std::move(words));
    } else {
      it->second = std::move(words);
    }
  }

  auto fill = [&](std::string_view directive, std::string_view placeholder, HashKind kind) {
    std::vector<std::uint64_t> nonces;
    // Each occurrence gets its own nonce, and the search resumes behind the inserted number.
    for (std::size_t at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at)) {
      nonces.push_back(nonce());
      std::string text = std::to_string(nonces.back());
      html.replace(at, placeholder.size(), text);
      at += text.size();
    }
    bool any_hash =
        std::any_of(hashes.begin(), hashes.end(), [&](const HashSource& h) { return h.kind == kind; });
    // Leaves the directive alone when there is nothing to add. Creating it anyway would stop that
    // resource type from falling back on default-src.
    if (nonces.empty() && !any_hash) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const auto& d) { return d.first == directive; });
    if (it == directives.end()) {
      directives.emplace_back(std::string(directive), std::vector<std::string>{});
      // The insertion may have moved the vector's storage, so the iterator is taken afresh.
      it = std::prev(directives.end());
    }
    auto& sources = it->second;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (auto n : nonces) sources.push_back("'nonce-" + std::to_string(n) + "'");
    for (const auto& h : hashes) {
      if (h.kind == kind) sources.emplace_back(h.text);
    }
  };
  fill("script-src", kScriptNoncePlaceholder, HashKind::script);
  fill("style-src", kStyleNoncePlaceholder, HashKind::style);

  // The page can be moved out only now, after both fills have edited it.
  PolicyResult out{std::move(html), {}};
  for (const auto& [name, sources] : directives) {
    if (!out.policy.empty()) out.policy += "; ";
    out.policy += name;
    for (const auto& s : sources) {
      out.policy += ' ';
      out.policy += s;
    }
  }
  return out;
}

}  // namespace lumora::desktop
