/*
 * Lists the titled windows of an X11 desktop by running the xprop tool and parsing the text it
 * prints. A first query on the root window yields the window ids, then a second query per id
 * yields title, class and process id, which parse_window turns into an entry. Failure of the root
 * query gives an empty list, while failure for a single window drops just that window. The outer
 * list_windows is the entry point and answers with an empty list under Wayland without starting
 * xprop.
 */
#include "lumora/media/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "lumora/core/log.hpp"
#include "lumora/core/subprocess.hpp"
#include "lumora/core/text.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/media/session_type.hpp"

namespace lumora::media::window {
namespace {

constexpr std::string_view kWindowsTarget = "lumora_media_core::window::x11";

// xprop writes a text property as a C-style quoted string: \" and \\ escaped, bytes it cannot
// print as \ooo. Decodes one such string starting at its opening quote; none without a closing one.
std::optional<std::string> decode_quoted(std::string_view s) {
  std::string out;
  // Starts at 1 because the caller has checked that s begins with a quote.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return out;
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    if (e >= '0' && e <= '7') {
      int v = 0;
      // Reads at most three octal digits, so \303 becomes 3*64 + 0*8 + 3 = 195, the byte 0xC3. The
      // loop stops one past the last digit; the step back below makes up for the outer ++i.
      for (int n = 0; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n, ++i) v = v * 8 + (s[i] - '0');
      --i;
      out += static_cast<char>(v);
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else {
      out += e;
    }
  }
  return std::nullopt;
}

// Renders the arguments for error messages, e.g. ["-root", "_NET_CLIENT_LIST"].
std::string bracketed(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
  // from_chars accepts no leading plus sign, so one is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Overflow and leftover characters both count as failure: "12ab" in base 10 gives none, not 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<WindowInfo> list_windows() {
  if (capture::is_wayland_session()) return {};
  return x11::list_windows();
}

namespace x11 {

Result<std::string> xprop(const std::vector<std::string>& args) {
  ProgramOptions options;
  // Titles then arrive as UTF-8 rather than as the octal escapes of the C locale.
  options.env["LC_CTYPE"] = "C.UTF-8";
  auto out = run_program("xprop", args, options);
  if (!out) return fail(out.error());
  // A non-zero exit is turned into an error as well, so callers have one failure path to check.
  if (out->exit_code != 0) return fail("xprop {}: код {}", bracketed(args), out->exit_code);
  return utf8_lossy(out->out);
}

std::optional<std::string> unquote(std::string_view text) {
  text = trim_white_space(text);
  std::string value;
  // Text that opens with a quote but never closes it falls through to plain stripping of quotes at
  // both ends, so a cut-off value still yields its text.
  if (auto decoded = text.starts_with('"') ? decode_quoted(text) : std::nullopt) {
    value = std::move(*decoded);
  } else {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    value = text;
  }
  if (value.empty() || value == "not found") return std::nullopt;
  return value;
}

std::vector<std::uint64_t> parse_client_list(std::string_view output) {
  std::vector<std::uint64_t> ids;
  // The ids follow a '#': "window id # 0x1a, 0x2b" gives 26 and 43. Pieces that do not parse as
  // hex are skipped.
  auto hash = output.find('#');
  if (hash == std::string_view::npos) return ids;
  std::string_view rest = output.substr(hash + 1);
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    while (piece.starts_with("0x")) piece.remove_prefix(2);
    if (auto id = parse_unsigned<std::uint64_t>(piece, 16)) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

std::optional<WindowInfo> parse_window(std::uint64_t handle, std::string_view output) {
  WindowInfo info{handle, {}, {}, {}};
  std::optional<std::string> title;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_white_space(line.substr(0, eq));
    std::string_view value = trim_white_space(line.substr(eq + 1));
    // The query names _NET_WM_NAME first, so WM_NAME fills in just when the former is absent or
    // empty.
    if (key.starts_with("_NET_WM_NAME")) {
      title = unquote(value);
    } else if (key.starts_with("WM_NAME") && !title) {
      title = unquote(value);
    } else if (key.starts_with("WM_CLASS")) {
      // WM_CLASS holds instance and class separated by a comma; the part after the last comma is
      // taken, so "term", "Term" gives Term.
      auto comma = value.rfind(',');
      info.app = unquote(comma == std::string_view::npos ? value : value.substr(comma + 1));
    } else if (key.starts_with("_NET_WM_PID")) {
      info.pid = parse_unsigned<std::uint32_t>(value, 10);
    }
  }
  // A window without a usable title is left out of the list.
  if (!title) return std::nullopt;
  info.title = std::move(*title);
  return info;
}

std::vector<WindowInfo> list_windows() {
  auto clients = xprop({"-root", "_NET_CLIENT_LIST"});
  if (!clients) {
    LUMORA_DEBUG(kWindowsTarget, "xprop недоступен", {"error", clients.error().to_string()});
    return {};
  }
  std::vector<WindowInfo> windows;
  for (auto id : parse_client_list(*clients)) {
    auto props =
        xprop({"-id", fmt::format("0x{:x}", id), "_NET_WM_NAME", "WM_NAME", "WM_CLASS", "_NET_WM_PID"});
    // A window can close between the two queries, so a failure here must not end the listing.
    if (!props) continue;
    if (auto info = parse_window(id, *props)) windows.push_back(std::move(*info));
  }
  // Stable, so windows with equal titles keep their order from the client list.
  std::stable_sort(windows.begin(), windows.end(),
                   [](const WindowInfo& a, const WindowInfo& b) { return a.title < b.title; });
  return windows;
}

}  // namespace x11
}  // namespace lumora::media::window
