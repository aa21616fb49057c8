// Reads arbitrary bytes as what a receiver sends back to an invitation: the first line, as the
// exchange keeps it, trimmed and read as the reply; and as a receiver's "host:port" as discovery
// reports it. What reads writes back to the same reply or address, and the interface settles a
// reply by its "ok" alone.
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumora/core/text.hpp"
#include "lumora/core/utf8.hpp"
#include "lumora/session/inviter.hpp"
#include "lumora/session/receivers.hpp"

namespace {

using namespace lumora;
using namespace lumora::session;

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_reply(std::string_view bytes) {
  // Up to and including the first line feed, at most the longest line the exchange accepts.
  std::string_view line =
      bytes.substr(0, bytes.find('\n') == std::string_view::npos ? bytes.size() : bytes.find('\n') + 1);
  if (line.size() > receivers::kMaxReplyLine + 1 ||
      (line.size() == receivers::kMaxReplyLine + 1 && line.back() != '\n')) {
    // Too long: the failure quotes the kept part, trimmed, whatever its bytes.
    const std::string kept = utf8_lossy(line.substr(0, receivers::kMaxReplyLine));
    check(inside(lumora::trim_white_space(kept), kept));
    return;
  }
  const std::string_view loose = lumora::trim_white_space(line);
  check(inside(loose, line));
  check(lumora::trim_white_space(loose) == loose);
  if (!is_utf8(line)) return;

  auto reply = receivers::decode_reply(loose);
  if (!reply) {
    check(!reply.error().to_string().empty());
    return;
  }
  auto again = receivers::decode_reply(json::to_json(*reply));
  check(again.has_value() && *again == *reply);
  auto settled = settle_reply(*reply);
  check(settled.has_value() == reply->ok);
  if (!settled) check(settled.error().to_string() == reply->error.value_or("телевизор отклонил приглашение"));
}

void check_address(std::string_view text) {
  auto endpoint = receivers::parse_socket_address(text);
  if (!endpoint) {
    check(endpoint.error() == "invalid socket address syntax");
    return;
  }
  const std::string shown = receivers::endpoint_text(*endpoint);
  auto again = receivers::parse_socket_address(shown);
  check(again.has_value() && *again == *endpoint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_reply(bytes);
  check_address(bytes);
  return 0;
}
