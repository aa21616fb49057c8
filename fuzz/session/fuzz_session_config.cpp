// Reads arbitrary bytes as a session configuration: as the headless driver reads its file (repeated
// keys refused) and as the interface sends it. Whatever reads writes back to text that reads as the
// same configuration.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumora/session/records.hpp"

namespace {

using namespace lumora;
using lumora::session::SessionConfig;

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const json::Expected<SessionConfig>& first, const json::Mode& mode) {
  if (!first) {
    check(!first.error().to_string().empty());
    return;
  }
  const std::string text = json::to_json(*first);
  auto from_text = json::decode_text<SessionConfig>(text, json::kText);
  check(from_text.has_value() && *from_text == *first);
  check(json::to_json(*from_text) == text);
  auto tree = json::parse(text);
  check(tree.has_value());
  auto from_tree = json::decode<SessionConfig>(*tree, mode);
  check(from_tree.has_value() && *from_tree == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(json::decode_text<SessionConfig>(text, json::kText), json::kText);
  if (auto tree = json::parse(text))
    round_trip(json::decode<SessionConfig>(*tree, json::kInterface), json::kInterface);
  return 0;
}
