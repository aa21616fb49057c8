// Reads arbitrary bytes as JSON, then as records in every reading mode, and checks that what reads
// writes back to text that reads as the same tree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumora/protocol/enums.hpp"
#include "lumora/protocol/record.hpp"

namespace {

using namespace lumora;
using namespace lumora::protocol;

struct Format {
  VideoCodec codec{};
  std::uint64_t w = 0;
  std::uint16_t fps = 0;
  friend bool operator==(const Format&, const Format&) = default;
};
constexpr auto describe(json::Tag<Format>) {
  return json::record<Format>("VideoFormat", json::field("codec", &Format::codec),
                              json::field("w", &Format::w), json::field("fps", &Format::fps));
}

// Puts plain, optional, list, nested-record and raw JSON fields in one record, so a single decode
// goes through them all. Format is read here as a field and in Tagged as an alternative.
struct Payload {
  Uuid id;
  std::optional<std::string> name;
  std::vector<Transport> transports;
  std::optional<double> rtt;
  bool flag = false;
  std::int32_t offset = 0;
  std::optional<Format> video;
  std::optional<json::Value> args;
  friend bool operator==(const Payload&, const Payload&) = default;
};
constexpr auto describe(json::Tag<Payload>) {
  using P = Payload;
  return json::record<P>("Payload", json::field("id", &P::id), json::field("name", &P::name),
                         json::field("transports", &P::transports), json::field("rtt", &P::rtt),
                         json::field("flag", &P::flag).or_default(),
                         json::field("offset", &P::offset).or_default(), json::field("video", &P::video),
                         json::field("args", &P::args));
}

struct Unit {};
using Tagged = std::variant<Format, Payload, Unit>;
// The names pair with the variant's alternatives by position, so "unit" under "kind" selects Unit;
// reorder both lists together.
constexpr auto describe(json::Tag<Tagged>) {
  return json::tagged<Tagged>("kind", "Tagged", "format", "payload", "unit");
}

// Aborts instead of using assert, so the checks still hold in builds with NDEBUG, and libFuzzer
// reports the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// A value that does not decode as T is a normal outcome and only needs a message. The second
// decode uses kWire whatever the mode, so text written from an interface reading must also be
// accepted on the wire.
template <class T>
void round_trip(const json::Value& v, const json::Mode& mode) {
  auto r = json::decode<T>(v, mode);
  if (!r) {
    check(!r.error().message.empty());
    return;
  }
  const std::string text = json::to_json(*r);
  auto back = json::parse(text);
  check(back.has_value());
  auto again = json::decode<T>(*back, json::kWire);
  check(again.has_value());
  // NaN cannot be written, so only finite values must survive unchanged.
  if constexpr (std::is_same_v<T, Payload>) {
    if (r->rtt && *r->rtt != *r->rtt) return;
  }
  // Compares text, not values: Unit has no operator==, so two Tagged values could not be compared
  // directly.
  check(json::to_json(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v) {
    check(v.error().position.has_value());
  } else {
    const std::string out = json::to_string(*v);
    auto back = json::parse(out);
    check(back.has_value());
    // Compared with the first writing, not the input, whose spacing need not survive.
    check(json::to_string(*back) == out);
    // Two modes by three types gives six round trips per parsed input.
    for (const json::Mode* mode : {&json::kWire, &json::kInterface}) {
      round_trip<Payload>(*v, *mode);
      round_trip<Tagged>(*v, *mode);
      round_trip<std::vector<Role>>(*v, *mode);
    }
  }
  // Runs even when the parse above failed, so malformed text reaches this entry point too.
  auto t = json::decode_text<Payload>(text);
  if (!t) check(!t.error().message.empty());
  return 0;
}
