#pragma once

#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

// The one form in which this program prints its records and error variants for log lines and test
// messages:
//
//   Name(field=value, field=value)   a record, its fields in declaration order
//   Name(field=value, ...)           a record that leaves some fields out on purpose
//   Name(value)                      a variant that carries one value
//   Name                             a variant or record that carries nothing
//
// A text is in double quotes with JSON's escapes, so an empty text, a blank or a line break in it stays
// visible and can never end the log line; other bytes (Cyrillic, say) stay as they are. An absent
// optional is `none`, a present one just its value. Numbers are decimal, booleans true and false, and a
// nested record is in this same form.
namespace lumora::debug {

inline constexpr std::string_view kNone = "none";

std::string text(std::string_view value);
// The `text`, or `none`.
std::string optional_text(const std::optional<std::string>& value);

class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}

  // `rendered` goes in as it is: a nested record's form, a `text`, or a value's own short form.
  Record& field(std::string_view name, std::string_view rendered);
  template <class T>
  requires std::integral<T> || std::floating_point<T> Record& field(std::string_view name, T value) {
    return field(name, std::string_view(fmt::format("{}", value)));
  }
  // Marks that the type holds more than what is printed.
  Record& more();

  std::string str() const;

 private:
  std::string out_;
  bool has_fields_ = false;
  bool more_ = false;
};

// "Name(value)", `rendered` as it is.
std::string variant(std::string_view name, std::string_view rendered);

}  // namespace lumora::debug
