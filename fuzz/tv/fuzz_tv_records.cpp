// Reads arbitrary bytes as the TV records, from text (repeated keys refused) and as the interface
// sends them; whatever reads writes back to text that reads as the same record, and a device's SSAP
// settings follow its port and TLS choice.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lumora/tv/records.hpp"

namespace {

using namespace lumora;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void round_trip(const json::Expected<T>& first) {
  if (!first) {
    check(!first.error().to_string().empty());
    return;
  }
  const std::string text = json::to_json(*first);
  auto second = json::decode_text<T>(text, json::kText);
  check(second.has_value() && *second == *first);
  check(json::to_json(*second) == text);
}

void check_settings(const json::Expected<tv::TvDevice>& device) {
  if (!device) return;
  const tv::SsapConfig c = device->ssap_config();
  check(c.host == device->host);
  check(c.secure == device->tls.value_or(true));
  check(c.port == device->port.value_or(device->tls.value_or(true) ? 3001 : 3000));
  check(!c.url().empty());
}

template <class T>
void read_both(std::string_view text, const json::Expected<json::Value>& tree) {
  auto from_text = json::decode_text<T>(text, json::kText);
  round_trip(from_text);
  if constexpr (std::is_same_v<T, tv::TvDevice>) check_settings(from_text);
  if (tree) {
    auto from_page = json::decode<T>(*tree, json::kInterface);
    round_trip(from_page);
    if constexpr (std::is_same_v<T, tv::TvDevice>) check_settings(from_page);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = json::parse(text);
  read_both<tv::TvDevice>(text, tree);
  read_both<tv::TvCapabilities>(text, tree);
  read_both<tv::TvStatus>(text, tree);
  return 0;
}
