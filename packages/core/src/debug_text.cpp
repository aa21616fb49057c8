/*
 * Builds debug strings: single values quoted as JSON text, and records that gather name=value
 * pairs until str() closes the parenthesis.
 */
#include "lumora/core/debug_text.hpp"

#include "lumora/core/text.hpp"

namespace lumora::debug {

std::string text(std::string_view value) {
  std::string out;
  append_json_string(out, value);
  return out;
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : std::string(kNone);
}

Record& Record::field(std::string_view name, std::string_view rendered) {
  out_ += has_fields_ ? ", " : "(";
  has_fields_ = true;
  out_ += name;
  out_ += '=';
  out_ += rendered;
  return *this;
}

Record& Record::more() {
  more_ = true;
  return *this;
}

std::string Record::str() const {
  // Two fields and more() end as "(a=1, b=2, ...)"; more() alone gives "(...)", and with neither
  // no parenthesis is written.
  if (more_) return out_ + (has_fields_ ? ", ...)" : "(...)");
  return has_fields_ ? out_ + ')' : out_;
}

std::string variant(std::string_view name, std::string_view rendered) {
  return fmt::format("{}({})", name, rendered);
}

}  // namespace lumora::debug
