/*
 * Drives a page server from request URI to finished response and checks status, content type, body
 * and policy at the end. A URI becomes a path, the path picks an entry through a chain of
 * fallbacks, the entry's Brotli stream is decoded, and a document also gets nonces and a
 * Content-Security-Policy merged from its hash sources. The helpers at the top compute hashes,
 * compress data and split policies on their own, so expected values do not come from the code
 * under test. Later tests call single steps directly: policy merging, the inline script search,
 * origins and content types.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "lumora/desktop/config.hpp"
#include "lumora/desktop/page.hpp"

namespace lumora::desktop {
// Declared outside the unnamed namespace to keep external linkage. Inside it, the name would mean
// a separate function local to this translation unit and the link would fail.
const PageTable& fixture_page();

namespace {

// Builds the string from the whole range, so zero bytes inside the data are kept and count in
// comparisons.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The hash source computed here on its own, from the digest up.
std::string sha256_source(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Writes the real digest length into len, 32 bytes for SHA-256; the buffer is sized for the
  // longest digest the library has.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // 32 bytes become 44 base64 characters plus a terminating zero, 45 in total, which fits the
  // 64-byte buffer. The returned count leaves out the terminator, so it can serve as the string
  // length.
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::uint8_t> brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // size goes in as the buffer's capacity and comes back as the number of bytes written. This is
  // an EXPECT because a fatal assertion returns without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  // Cuts the buffer to the stream's real length. Left in place, the unused zero bytes would count
  // as data after the end of the stream, a case that the asset test treats as broken.
  out.resize(size);
  return out;
}

// Directive name -> its sources, in header order.
std::vector<std::pair<std::string, std::vector<std::string>>> directives(std::string_view policy) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    // Without a semicolon, find gives npos and substr takes the whole rest, so the last directive
    // needs no terminator. For "a b;; c" the pieces are "a b", "" and " c", which end up as a with
    // the source b, and c with none.
    std::string_view piece = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < piece.size()) {
      auto blank = piece.find(' ', start);
      // On the last word blank is npos, which as a count means up to the end of the piece.
      auto word = piece.substr(start, blank == std::string_view::npos ? blank : blank - start);
      // Leading or doubled blanks produce empty words, which are dropped so that they do not show
      // up as sources.
      if (!word.empty()) words.emplace_back(word);
      start = blank == std::string_view::npos ? piece.size() : blank + 1;
    }
    // A piece from ";;" or a trailing semicolon holds no word, and front() below needs at least
    // one.
    if (words.empty()) continue;
    std::string name = words.front();
    words.erase(words.begin());
    out.emplace_back(name, words);
  }
  return out;
}

// Looks an asset up by its ending, so the tests do not depend on the full file name. The first
// match in table order wins, and an empty string means that there is none.
std::string find_key(const PageTable& table, std::string_view suffix) {
  for (const auto& e : table.entries) {
    if (e.key.starts_with("/assets/") && e.key.ends_with(suffix)) return std::string(e.key);
  }
  return {};
}

TEST(EmbeddedPage, RequestsAreAnsweredByTheRules) {
  const PageServer& server = page_server();
  const std::string js = find_key(embedded_page(), ".js");
  ASSERT_FALSE(js.empty());
  const std::string index = text(*server.assets.get("/index.html"));
  const std::string bundle = text(*server.assets.get(js));
  ASSERT_NE(index.find(js), std::string::npos) << "the document loads the bundle";

  std::string encoded = js;
  // Swaps the 8 characters of "/assets/" for a form in which %61 stands for the letter a. The
  // lookup succeeds only if the path is percent-decoded first.
  encoded.replace(encoded.find("/assets/"), 8, "/%61ssets/");
  struct Case {
    std::string uri;
    // Points at index or bundle above, which outlive the case table.
    const std::string* body;
    std::string content_type;
    bool policy;
  };
  // The cases cover the root, trailing slashes, queries and fragments, escapes, and names that do
  // not exist. In the "#frag?not-a-query" case the fragment begins first, so the question mark
  // inside it starts no query.
  const Case cases[] = {
      {"lumora://localhost", &index, "text/html", true},
      {"lumora://localhost/", &index, "text/html", true},
      {"lumora://localhost/index.html", &index, "text/html", true},
      {"lumora://localhost/index.html/", &index, "text/html", true},
      {"lumora://localhost" + js, &bundle, "text/javascript", false},
      {"lumora://localhost" + js + "?v=2#x", &bundle, "text/javascript", false},
      {"lumora://localhost" + js + "#frag?not-a-query", &bundle, "text/javascript", false},
      {"lumora://localhost" + encoded, &bundle, "text/javascript", false},
      {"lumora://localhost/settings", &index, "text/html", true},
      {"lumora://localhost/settings/", &index, "text/html", true},
      // The source map is not embedded: its request falls back to the document, sent as HTML.
      {"lumora://localhost" + js + ".map", &index, "text/html", true},
      // The requested extension decides the type, not the key finally served.
      {"lumora://localhost/missing.css", &index, "text/css", true},
      {"lumora://localhost/missing.json", &index, "application/json", true},
      {"other://elsewhere/whatever.js", &index, "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Response r = server.serve(c.uri);
    // Even unknown names give 200, because the fallback ends at the document. Body and type are
    // checked separately since they can disagree: /missing.css returns the document's bytes as
    // text/css.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(r.header("access-control-allow-origin"), "lumora://localhost");
    EXPECT_EQ(r.header("Content-Security-Policy").has_value(), c.policy);
    EXPECT_EQ(text(r.body), *c.body);
  }
}

TEST(EmbeddedPage, DocumentPolicyCarriesTheBundleHash) {
  const PageServer& server = page_server();
  const std::string js = find_key(embedded_page(), ".js");
  const std::string bundle = text(*server.assets.get(js));
  Response r = server.serve("lumora://localhost/");
  auto policy = directives(*r.header("Content-Security-Policy"));

  // Counts the directive as well as comparing it, since browsers ignore a repeated directive and a
  // second script-src would have no effect.
  int script_src = 0;
  for (const auto& [name, sources] : policy) {
    if (name == "script-src") {
      ++script_src;
      EXPECT_EQ(sources, (std::vector<std::string>{"'self'", sha256_source(bundle)}));
      // 8 characters for the quote and "sha256-", 44 of base64 and 1 closing quote make 53.
      EXPECT_EQ(sources[1].size(), 53u);
    }
  }
  EXPECT_EQ(script_src, 1);
  auto sources_of = [&](std::string_view name) {
    for (const auto& [n, s] : policy) {
      if (n == name) return s;
    }
    // A placeholder that matches no expected list, so an absent directive fails with a readable
    // message and is not mistaken for one with no sources.
    return std::vector<std::string>{"<missing>"};
  };
  EXPECT_EQ(sources_of("default-src"), (std::vector<std::string>{"'self'"}));
  EXPECT_EQ(sources_of("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(sources_of("img-src"), (std::vector<std::string>{"'self'", "data:"}));
}

TEST(EmbeddedPage, HoldsOnlyThePageFilesAndEachDecodes) {
  const PageTable& table = embedded_page();
  ASSERT_FALSE(table.entries.empty());
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    SCOPED_TRACE(std::string(e.key));
    if (i > 0) {
      // Strictly less, so two equal keys fail as well as two in the wrong order.
      EXPECT_LT(table.entries[i - 1].key, e.key) << "sorted for lookup";
    }
    EXPECT_FALSE(e.key.ends_with(".map"));
    auto bytes = PageAssets(table).get(e.key);
    ASSERT_TRUE(bytes);
    // Compares the decoded length with the one recorded in the table, which shows that the stream
    // and its entry belong together.
    EXPECT_EQ(bytes->size(), e.plain_size);
    if (e.key.ends_with(".js")) ++scripts;
  }
  // One global hash for each .js entry, so a script added to the table without its hash fails
  // here.
  EXPECT_EQ(table.global_hashes.size(), scripts);
  // The document has no inline script: its list is present and empty.
  ASSERT_EQ(table.pages.size(), 1u);
  EXPECT_EQ(table.pages[0].key, "/index.html");
  EXPECT_TRUE(table.pages[0].sources.empty());
}

TEST(FixturePage, FallbacksBinaryFilesAndExcludedMaps) {
  // The nonce source is passed in as a callable; a constant is enough here because this test does
  // not look at nonces.
  PageServer server{PageAssets(fixture_page()), kPageOrigin, kContentSecurityPolicy, [] { return 7u; }};
  auto body = [&](std::string_view uri) { return text(server.serve(uri).body); };
  // Together these requests walk the fallback order: the name with .html added, then index.html
  // inside a directory of that name, then the root index.html.
  EXPECT_NE(body("lumora://localhost/settings").find("settings"), std::string::npos);  // settings.html
  EXPECT_NE(body("lumora://localhost/docs").find("docs"), std::string::npos);          // docs/index.html
  EXPECT_NE(body("lumora://localhost/docs/").find("docs"), std::string::npos);
  EXPECT_NE(body("lumora://localhost/nothing/here").find("fixture"), std::string::npos);  // index.html
  EXPECT_EQ(server.serve("lumora://localhost/assets/logo.png").content_type, "image/png");
  EXPECT_EQ(server.serve("lumora://localhost/assets/style.css").content_type, "text/css");
  EXPECT_FALSE(server.assets.contains("/assets/app.js.map"));
  // A percent-escape that is not one, and invalid UTF-8 after decoding, name nothing: the document.
  EXPECT_NE(body("lumora://localhost/%zz%41").find("fixture"), std::string::npos);
  // Byte FF cannot occur in UTF-8, so it becomes the replacement character, whose UTF-8 form is EF
  // BF BD, and %41 becomes A. The literal is split because A is a hex digit: joined, "\xBDA" would
  // be read as a single escape.
  EXPECT_EQ(request_path("lumora://localhost/%ff%41", kPageOrigin),
            "\xEF\xBF\xBD"
            "A");
  // The leading and the trailing slash are both taken off, and %20 turns into a blank.
  EXPECT_EQ(request_path("lumora://localhost/a%20b/", kPageOrigin), "a b");
  // Of two leading slashes one is removed, so the path itself still begins with a slash.
  EXPECT_EQ(request_path("lumora://localhost//x", kPageOrigin), "/x");
}

TEST(FixturePage, InlineHashesAndNoncesInThePolicy) {
  const PageTable& table = fixture_page();
  PageAssets assets(table);
  // The generator found the inline scripts of each page, in document order.
  auto docs = assets.hash_sources("/docs/index.html");
  ASSERT_EQ(docs.size(), 4u);  // app.js and late.js (global), then the two inline scripts
  EXPECT_EQ(docs[0].text, sha256_source(text(*assets.get("/assets/app.js"))));
  EXPECT_EQ(docs[1].text, sha256_source(text(*assets.get("/assets/late.js"))));
  EXPECT_EQ(docs[2].text, sha256_source("first();"));
  EXPECT_EQ(docs[3].text, sha256_source("second();"));
  auto index = assets.hash_sources("/index.html");
  // The two global hashes come first here too, which puts the page's own inline script at index 2.
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[2].text, sha256_source("window.inlineRan = true;"));
  EXPECT_EQ(assets.hash_sources("/settings.html").size(), 2u);
  // A page that is not in the table still gets the global hashes and nothing more, the same count
  // as a page without inline scripts.
  EXPECT_EQ(assets.hash_sources("/not-a-page.html").size(), 2u);

  // Incremented before use, so the first nonce handed out is 42. The lambda holds a reference, so
  // this variable has to outlive the server.
  std::uint64_t next = 41;
  PageServer server{assets, kPageOrigin, kContentSecurityPolicy, [&] { return ++next; }};
  Response r = server.serve("lumora://localhost/docs/");
  std::string html = text(r.body);
  // The numbers show the order in which placeholders are filled: the two scripts take 42 and 43
  // and the style element takes 44. Each element gets its own nonce.
  EXPECT_NE(html.find("nonce=\"42\">first();"), std::string::npos);
  EXPECT_NE(html.find("nonce=\"43\">second();"), std::string::npos);
  EXPECT_NE(html.find("<style nonce=\"44\">"), std::string::npos);
  // A placeholder left behind would still show its opening braces in the page.
  EXPECT_EQ(html.find("{{"), std::string::npos);
  // The exact string fixes the order within script-src: 'self', the nonces in document order, the
  // two global hashes, then the page's inline hashes. The style nonce is appended to the style-src
  // that the policy already has.
  EXPECT_EQ(*r.header("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-44'; img-src 'self' data:; "
            "script-src 'self' "
            "'nonce-42' 'nonce-43' " +
                std::string(docs[0].text) + " " + std::string(docs[1].text) + " " +
                std::string(docs[2].text) + " " + std::string(docs[3].text));
}

TEST(Policy, DirectivesAreMergedAsTheRulesSay) {
  const HashSource script{"'sha256-s'", HashKind::script};
  const HashSource style{"'sha256-t'", HashKind::style};
  const std::vector<HashSource> both{script, style};
  std::uint64_t n = 0;
  auto nonce = [&] { return ++n; };
  struct Case {
    std::string policy;
    std::string html;
    std::vector<HashSource> hashes;
    std::string want;
  };
  // A missing directive is created with 'self' in front, an existing one is extended and gains
  // 'self' only if it lacks it, and stray blanks and semicolons disappear. With no hash and no
  // placeholder no directive is added.
  const Case cases[] = {
      {"default-src 'self'", "x", {}, "default-src 'self'"},
      {" default-src  'self' ;; img-src data: ", "x", {}, "default-src 'self'; img-src data:"},
      {"script-src 'self' 'wasm-unsafe-eval'",
       "x",
       {script},
       "script-src 'self' 'wasm-unsafe-eval' 'sha256-s'"},
      {"script-src https://cdn", "x", {script}, "script-src https://cdn 'self' 'sha256-s'"},
      {"default-src 'self'", "x", both,
       "default-src 'self'; script-src 'self' 'sha256-s'; style-src 'self' 'sha256-t'"},
      {"default-src 'self'", "{{LUMORA_STYLE_NONCE}}", {}, "default-src 'self'; style-src 'self' 'nonce-1'"},
      {"", "x", {script}, "script-src 'self' 'sha256-s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // Restarts the count, so the expected 'nonce-1' does not depend on how many nonces earlier
    // cases took.
    n = 0;
    EXPECT_EQ(apply_policy(c.html, c.policy, c.hashes, nonce).policy, c.want);
  }
}

TEST(Policy, InlineScriptsAreFoundInDocumentOrder) {
  // What has to be skipped: the longer tag name scripts, a script inside a comment, and scripts
  // with a src attribute, including one whose quoted value contains ">". What has to be found:
  // data-src is not src, a newline may follow the tag name, and the closing tag may be in
  // capitals.
  const std::string html =
      "<script>a</script><scripts>no</scripts><!-- <script>b</script> -->"
      "<script src=x.js></script><script data-src='y' type=module>c</script>"
      "<script\nasync>d</SCRIPT><script src=\"a>b\">e</script><script>";
  auto hashes = inline_script_hashes(html);
  // The fourth hash is that of empty text and belongs to the last script tag, which is never
  // closed.
  EXPECT_EQ(hashes, (std::vector<std::string>{sha256_source("a"), sha256_source("c"), sha256_source("d"),
                                              sha256_source("")}));
}

TEST(Assets, BrokenStreamsCountAsMissingFiles) {
  const std::string big(20000, 'z');
  std::string varied;
  // 7919 leaves 15 when divided by 26, so the text runs a, p, e and so on through all 26 letters
  // before repeating. The largest product, 29999 * 7919, is about 237 million and fits an int.
  for (int i = 0; i < 30000; ++i) varied += static_cast<char>('a' + (i * 7919) % 26);
  auto index = brotli("<p>doc</p>");
  auto good = brotli(varied);
  // Half a stream makes the decoder run out of input before the end marker.
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2);
  auto trailing = good;
  // The stream itself is complete here; the one byte after it is what must make the entry count as
  // broken.
  trailing.push_back(0);
  // The entries refer to the vectors above, which must stay alive and unchanged while the table is
  // used. An empty stream is no valid Brotli data, so /d.txt is missing although its size of 0
  // would match. The 10 is the length of "<p>doc</p>".
  const PageEntry entries[] = {
      {"/a.txt", good, varied.size()},     {"/b.txt", truncated, varied.size()},
      {"/c.txt", trailing, varied.size()}, {"/d.txt", std::span<const std::uint8_t>(), 0},
      {"/index.html", index, 10},
  };
  PageTable table{entries, {}, {}};
  PageAssets assets(table);
  EXPECT_EQ(text(*assets.get("/a.txt")), varied);
  EXPECT_FALSE(assets.get("/b.txt"));
  EXPECT_FALSE(assets.get("/c.txt"));
  EXPECT_FALSE(assets.get("/d.txt"));
  // Only the stream is passed, with no expected size, so the decoder has to find room for 20000
  // bytes from a far smaller input.
  EXPECT_EQ(brotli_decode(brotli(big)), std::vector<std::uint8_t>(big.begin(), big.end()));

  PageServer server{assets, kPageOrigin, kContentSecurityPolicy, [] { return 1u; }};
  // A broken file whose name exists does not fall back: it is missing.
  Response broken = server.serve("lumora://localhost/b.txt");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.content_type, "text/plain");
  // The message names the key without its leading slash.
  EXPECT_EQ(text(broken.body), "asset not found: b.txt");

  const PageEntry no_index[] = {{"/a.txt", good, varied.size()}};
  const PageTable no_index_table{no_index, {}, {}};
  // With no index.html in the table the fallback chain has no end to land on, so these requests
  // get an error text and need no nonce source.
  PageServer empty{PageAssets(no_index_table), kPageOrigin, kContentSecurityPolicy, {}};
  // The message names the path that was asked for, not the last fallback tried.
  EXPECT_EQ(text(empty.serve("lumora://localhost/x/y").body), "asset not found: x/y");
  EXPECT_EQ(text(empty.serve("lumora://localhost/").body), "asset not found: index.html");
  // Both leading slashes are gone here, although request_path by itself would leave one of them.
  EXPECT_EQ(text(empty.serve("lumora://localhost//abs").body), "asset not found: abs");
}

TEST(Origin, OfAbsoluteUris) {
  // An origin ends at the first slash, question mark or hash, keeps a port and is lowercased. A
  // host that merely begins with localhost keeps its full name, so comparing whole origins tells
  // the two apart. Input without a scheme and "//" gives an empty origin.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"lumora://localhost/index.html", "lumora://localhost"},
      {"lumora://localhost", "lumora://localhost"},
      {"LUMORA://localhost?x", "lumora://localhost"},
      {"lumora://localhost.example.com/", "lumora://localhost.example.com"},
      {"lumora://localhost:8080/#a", "lumora://localhost:8080"},
      {"http://127.0.0.1:9/away", "http://127.0.0.1:9"},
      {"about:blank", ""},
      {"", ""},
      {"://localhost/", ""},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(origin_of(uri), origin) << uri;
}

TEST(ContentType, ByExtensionUnlessTheContentIsBinary) {
  // The eight bytes of the PNG signature and a zero byte, enough to recognize the content without
  // an extension.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  const std::vector<std::uint8_t> plain = {'h', 'i'};
  struct Case {
    std::string path;
    const std::vector<std::uint8_t>* content;
    std::string want;
  };
  // The last extension decides while the content is text, and an unknown or absent one means HTML,
  // so "a.js.map" is not JavaScript. Binary content overrides .txt but not .svg. In "v1.2/readme"
  // the dot belongs to the directory and gives no type.
  const Case cases[] = {
      {"a.html", &plain, "text/html"},
      {"a.css", &plain, "text/css"},
      {"a.less", &plain, "text/css"},
      {"a.sass", &plain, "text/css"},
      {"a.styl", &plain, "text/css"},
      {"a.csv", &plain, "text/csv"},
      {"a.js", &plain, "text/javascript"},
      {"a.mjs", &plain, "text/javascript"},
      {"a.json", &plain, "application/json"},
      {"a.jsonld", &plain, "application/ld+json"},
      {"a.svg", &plain, "image/svg+xml"},
      {"a.svg", &png, "image/svg+xml"},
      {"a.ico", &plain, "image/vnd.microsoft.icon"},
      {"a.mp4", &plain, "video/mp4"},
      {"a.rtf", &plain, "application/rtf"},
      {"a.txt", &plain, "text/plain"},
      {"a.bin", &plain, "application/octet-stream"},
      {"a.js.map", &plain, "text/html"},
      {"settings", &plain, "text/html"},
      {"a.weird", &plain, "text/html"},
      {"a.txt", &png, "image/png"},
      {"v1.2/readme", &plain, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path, *c.content), c.want);
  }
}

}  // namespace
}  // namespace lumora::desktop
