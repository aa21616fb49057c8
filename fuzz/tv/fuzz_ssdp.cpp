// Reads arbitrary bytes as a datagram answering an M-SEARCH, as the search does: cut to its receive
// buffer and made valid UTF-8. An accepted answer holds only trimmed pieces of the datagram, and a
// datagram written back from it reads as the same answer.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumora/core/utf8.hpp"
#include "lumora/lg_ssap/discovery.hpp"

namespace {

using namespace lumora::lg_ssap::discovery;

// Aborts instead of using assert, so a broken rule stops the fuzzer even in builds that define
// NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Blank means a space or the codes 9 to 13 (tab to carriage return), whatever the locale. The
// empty test comes first because front() and back() need a character.
bool trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

// An empty piece passes, since find locates it at position 0. The newline rule matters to
// check_answer, which writes each piece back on one header line.
void check_piece(const std::string& piece, std::string_view text) {
  check(trimmed(piece));
  check(piece.find('\n') == std::string::npos);
  check(text.find(piece) != std::string_view::npos);
}

void check_answer(std::string_view text, const boost::asio::ip::address& from) {
  auto answer = parse_ssdp_response(text, from);
  if (!answer) return;
  check(!answer->st.empty() || answer->usn.has_value());
  check(answer->address == from);
  check_piece(answer->st, text);
  for (const auto* piece : {&answer->usn, &answer->location, &answer->server})
    if (*piece) check_piece(**piece, text);

  const std::string id = answer->device_id();
  check(!id.empty());
  // Without "::" find gives npos and substr keeps the whole USN. "uuid:ab::urn:x" yields
  // "uuid:ab", which must be the id; "urn:x" lacks the prefix, so the id must be the sender's
  // address.
  const std::string head = answer->usn ? answer->usn->substr(0, answer->usn->find("::")) : "";
  check(id == (head.starts_with("uuid:") ? head : address_text(from)));
  (void)answer->looks_like_lg();
  const lumora::tv::TvDevice device = from_discovered(*answer, true);
  check(device.id == id && device.host == address_text(from) && device.description == answer->server);

  // ST goes in even when empty, as it has no absent state; the others are written only when
  // present, so absence must survive the second parse.
  std::string again = "HTTP/1.1 200 OK\r\nST: " + answer->st + "\r\n";
  if (answer->usn) again += "USN: " + *answer->usn + "\r\n";
  if (answer->location) again += "LOCATION: " + *answer->location + "\r\n";
  if (answer->server) again += "SERVER: " + *answer->server + "\r\n";
  again += "\r\n";
  auto reread = parse_ssdp_response(again, from);
  check(reread.has_value() && *reread == *answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), std::min(size, kMaxDatagram));
  const std::string text = lumora::utf8_lossy(bytes);
  static const auto v4 = boost::asio::ip::make_address("192.168.1.20");
  static const auto v6 = boost::asio::ip::make_address("fe80::1c2:3ff:fe04:506%2");
  check_answer(text, v4);
  check_answer(text, v6);
  return 0;
}
