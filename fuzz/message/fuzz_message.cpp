// Reads arbitrary bytes as a signaling message. Whatever reads must write back to text that reads
// as the same message and writes the same bytes again; whatever fails must say why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumora/protocol/message.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lumora::protocol::Message;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = Message::from_json(text);
  if (!m) {
    check(!m.error().to_string().empty());
    return 0;
  }
  const std::string out = m->to_json();
  auto back = Message::from_json(out);
  check(back.has_value());
  check(*back == *m);
  check(back->to_json() == out);
  return 0;
}
