#pragma once
// How the SSAP client reads the TV's answers once they are JSON. Nothing here touches the
// connection, so the fuzzers read answers without one.

#include <optional>
#include <string>
#include <string_view>

#include "lumora/lg_ssap/ssap.hpp"
#include "lumora/protocol/json.hpp"

namespace lumora::lg_ssap::detail {

// The member of the register answer (and request) that carries the TV's client key.
inline constexpr std::string_view kKeyMember = "client-key";

// The member `key` of an object when it is a string; nothing otherwise.
const std::string* string_member(const json::Value& value, std::string_view key);

// A request's answer: its payload (null when it has none), or what the TV said instead.
SsapResult<json::Value> classify_response(const json::Value& answer);

// An answer to the register message: nothing while the TV shows its pairing prompt, else the
// client key it issued, or what it said instead.
SsapResult<std::optional<std::string>> classify_registration(const json::Value& answer);

}  // namespace lumora::lg_ssap::detail
