// Reads arbitrary bytes as a text message from the TV, as the SSAP client does: masked for the log,
// read as JSON, then taken as the answer to a request and to the register message. No masked text
// keeps a client key, every failure says why, and what reads as the TV's input list writes back to
// the same list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "answers.hpp"
#include "lumora/lg_ssap/ssap.hpp"

namespace {

using namespace lumora;
using namespace lumora::lg_ssap;

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether every "client-key" member at any depth holds the mask.
bool masked(const json::Value& value) {
  if (const json::Object* object = value.as_object()) {
    for (const auto& member : *object) {
      if (member.key == "client-key") {
        const std::string* text = member.value.as_string();
        if (!text || *text != "***") return false;
      } else if (!masked(member.value)) {
        return false;
      }
    }
  } else if (const json::Array* array = value.as_array()) {
    for (const auto& element : *array)
      if (!masked(element)) return false;
  }
  return true;
}

void check_error(const SsapError& error) {
  check(!error.message().empty());
  check(!error.debug().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string logged = mask_client_key_text(text);
  if (text.find("client-key") == std::string_view::npos && text.find("\\u") == std::string_view::npos)
    check(logged == text);

  auto value = json::parse(text);
  if (!value) {
    check_error(SsapError::json(value.error().to_string()));
    return 0;
  }
  auto reread = json::parse(logged);
  check(reread.has_value() && masked(*reread));
  check(masked(mask_client_key(*value)));

  auto response = lg_ssap::detail::classify_response(*value);
  if (!response) {
    check_error(response.error());
  } else if (const json::Object* payload = response->as_object()) {
    const json::Value* rv = payload->find("returnValue");
    check(!(rv && rv->as_bool() && !*rv->as_bool()));
    if (const json::Value* devices = payload->find("devices")) {
      if (auto inputs = json::decode<std::vector<ExternalInput>>(*devices)) {
        auto back = json::parse(json::to_json(*inputs));
        check(back.has_value());
        auto again = json::decode<std::vector<ExternalInput>>(*back);
        check(again.has_value() && *again == *inputs);
      }
    }
  }

  auto registration = lg_ssap::detail::classify_registration(*value);
  if (!registration) check_error(registration.error());
  return 0;
}
