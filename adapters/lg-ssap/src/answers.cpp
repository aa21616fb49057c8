/*
 * Turns the TV's parsed JSON answers into a payload, a client key or an `SsapError`, words those
 * errors for people and for logs, and masks the client key in text and trees. Both classifiers
 * look at the `type` member first and hand whatever they cannot place to `unexpected_answer`,
 * which quotes the answer only after masking it. Masking works on a parsed tree where the text
 * parses and falls back to a plain text scan where it does not. The code keeps no state, so its
 * functions may be called in any order.
 */
#include "answers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lumora/core/text.hpp"

#include "lumora/core/debug_text.hpp"

namespace lumora::lg_ssap {
namespace {

using detail::kKeyMember;
constexpr std::string_view kMask = "***";

using detail::string_member;

// Replaces the value under every matching member, whatever its type, at any depth. The result
// tells whether anything was replaced, which lets `mask_client_key_text` hand back the original
// text when nothing was.
bool mask_tree(json::Value& value) {
  bool changed = false;
  if (json::Object* object = value.as_object()) {
    for (auto& member : *object) {
      if (member.key == kKeyMember) {
        member.value = json::Value(kMask);
        changed = true;
      } else {
        // `|=` does not short-circuit: the remaining members are still walked after a first hit.
        changed |= mask_tree(member.value);
      }
    }
  } else if (json::Array* array = value.as_array()) {
    for (auto& element : *array) changed |= mask_tree(element);
  }
  return changed;
}

// For text that does not read as JSON: the string after every `"client-key"` and its colon.
std::string mask_textually(std::string_view text) {
  static constexpr std::string_view kToken = "\"client-key\"";
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(kToken, pos);
    if (at == std::string_view::npos) break;
    std::size_t i = at + kToken.size();
    while (i < text.size() && blank(text[i])) ++i;
    // Without a colon the token is not a member name (it may be a string value), so it is copied
    // as it stands and the search goes on behind it.
    if (i >= text.size() || text[i] != ':') {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    // Only a string value is masked here; a number or `null` after the colon is copied unchanged.
    if (i >= text.size() || text[i] != '"') {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    out.append(text.substr(pos, i + 1 - pos));
    // A backslash skips two characters, so an escaped quote does not end the value: `"client-key":
    // "ab\"c"` becomes `"client-key": "***"`. The closing quote is left for the next copy.
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.append(kMask);
    // A backslash as the last character carries `end` one past the text, and `substr` throws
    // beyond the size. An unclosed string runs to the end, so the output then stops after the
    // mask.
    pos = std::min(end, text.size());
  }
  out.append(text.substr(pos));
  return out;
}

const json::Value* pointer_at(const json::Value& value, std::string_view first, std::string_view second) {
  const json::Object* outer = value.as_object();
  const json::Value* inner = outer ? outer->find(first) : nullptr;
  const json::Object* object = inner ? inner->as_object() : nullptr;
  return object ? object->find(second) : nullptr;
}

SsapError unexpected_answer(const json::Value& answer) {
  return SsapError::tv(fmt::format("неожиданный ответ: {}", json::to_string(mask_client_key(answer))));
}

SsapError error_answer(const json::Value& answer) {
  const std::string* text = string_member(answer, "error");
  return SsapError::tv(text ? *text : "неизвестная ошибка");
}

}  // namespace

namespace detail {

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  const json::Value* member = object ? object->find(key) : nullptr;
  return member ? member->as_string() : nullptr;
}

SsapResult<json::Value> classify_response(const json::Value& answer) {
  const std::string* type = string_member(answer, "type");
  if (type && *type == "error") return lumora::unexpected(error_answer(answer));
  if (!type || *type != "response") return lumora::unexpected(unexpected_answer(answer));
  const json::Object* object = answer.as_object();
  // `object` cannot be null here: `string_member` found `type` in it.
  const json::Value* payload = object->find("payload");
  json::Value result = payload ? *payload : json::Value();
  if (const json::Object* p = result.as_object()) {
    const json::Value* rv = p->find("returnValue");
    // Only a boolean `false` counts as a refusal. A `returnValue` that is missing or of another
    // type leaves the payload a success.
    if (rv && rv->as_bool() && !*rv->as_bool()) {
      const std::string* text = string_member(result, "errorText");
      return lumora::unexpected(SsapError::tv(text ? *text : "returnValue:false"));
    }
  }
  return result;
}

SsapResult<std::optional<std::string>> classify_registration(const json::Value& answer) {
  const std::string* type = string_member(answer, "type");
  if (type && *type == "response") {
    const json::Value* rv = pointer_at(answer, "payload", "returnValue");
    if (rv && rv->as_bool() && !*rv->as_bool()) return lumora::unexpected(SsapError::pairing_rejected());
    // An empty optional is a success that means no key yet, so the caller has to go on waiting for
    // a further answer.
    return std::nullopt;
  }
  if (type && *type == "registered") {
    const json::Value* key = pointer_at(answer, "payload", kKeyMember);
    if (key && key->as_string()) return std::optional<std::string>(*key->as_string());
    // An error and not an empty optional, which would read as a prompt still on the screen.
    return lumora::unexpected(SsapError::tv("registered без client-key"));
  }
  if (type && *type == "error") return lumora::unexpected(error_answer(answer));
  return lumora::unexpected(unexpected_answer(answer));
}

}  // namespace detail

std::string SsapError::message() const {
  switch (kind_) {
    case Kind::tv:
      return fmt::format("телевизор ответил ошибкой: {}", detail_);
    case Kind::pairing_rejected:
      return "сопряжение отклонено на телевизоре";
    case Kind::timeout:
      return fmt::format("нет ответа за {}", duration_text(timeout_));
    case Kind::closed:
      return "соединение закрыто телевизором";
    case Kind::transport:
    case Kind::json:
      break;
  }
  return detail_;
}

std::string SsapError::debug() const {
  switch (kind_) {
    case Kind::tv:
      return debug::variant("Tv", debug::text(detail_));
    case Kind::pairing_rejected:
      return "PairingRejected";
    case Kind::timeout:
      return debug::variant("Timeout", duration_text(timeout_));
    case Kind::closed:
      return "Closed";
    case Kind::transport:
      return debug::variant("Transport", debug::text(detail_));
    case Kind::json:
      break;
  }
  return debug::variant("Json", debug::text(detail_));
}

std::string mask_client_key_text(std::string_view text) {
  if (text.find(kKeyMember) == std::string_view::npos && text.find("\\u") == std::string_view::npos)
    return std::string(text);
  auto parsed = json::parse(text);
  if (!parsed) return mask_textually(text);
  // Unchanged text goes back byte for byte; only masked text is written anew from the tree, so its
  // spacing may differ.
  if (!mask_tree(*parsed)) return std::string(text);
  return json::to_string(*parsed);
}

json::Value mask_client_key(json::Value value) {
  mask_tree(value);
  return value;
}

}  // namespace lumora::lg_ssap
