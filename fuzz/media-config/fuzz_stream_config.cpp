// Reads arbitrary bytes as the interface's stream settings and capture sources; whatever reads must
// write back to text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumora/media/stream_config.hpp"

namespace {

using namespace lumora;

template <class T>
void round_trip(const json::Value& value) {
  auto first = json::decode<T>(value, json::kInterface);
  if (!first) return;
  std::string text = json::to_json(*first);
  auto tree = json::parse(text);
  if (!tree) std::abort();
  auto second = json::decode<T>(*tree, json::kInterface);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  round_trip<media::StreamConfig>(*value);
  round_trip<media::CaptureSource>(*value);
  round_trip<media::AudioSource>(*value);
  return 0;
}
