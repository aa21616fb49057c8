#include "lumora/core/debug_text.hpp"

namespace lumora::debug {

std::string text(std::string_view value) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + '"';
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
  if (more_) return out_ + (has_fields_ ? ", ...)" : "(...)");
  return has_fields_ ? out_ + ')' : out_;
}

std::string variant(std::string_view name, std::string_view rendered) {
  return fmt::format("{}({})", name, rendered);
}

}  // namespace lumora::debug
