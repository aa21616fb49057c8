#pragma once
// The product's one JSON module: a value tree, a strict reader and a compact writer.
//
// The tree holds object members once each, in ascending byte order of their names (the last of a
// repeated name wins), and numbers in the kind their literal asks for: an unsigned or signed 64-bit
// integer for a literal without fraction or exponent that fits, a double for everything else.
// The reader's error texts and positions are part of the wire protocol: peers and logs see them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/core/expected.hpp"
#include "lumora/core/text.hpp"

namespace lumora::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// Members sorted by name, each name once; or, when the text was read with
// `ParseOptions::keep_duplicates`, every member in the order of the text.
class Object {
 public:
  Object() = default;

  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  // The member's value (the last occurrence in text order), or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces, keeping the name order.
  Value& set(std::string key, Value value);

  bool in_text_order() const { return text_order_; }
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Parser;
  std::vector<Member> members_;
  bool text_order_ = false;
};

enum class Kind : std::uint8_t { null, boolean, uint, sint, real, string, array, object };

class Value {
 public:
  // Defined below Member: the variant's special members need every alternative complete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_number() const { return kind() == Kind::uint || kind() == Kind::sint || kind() == Kind::real; }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_uint() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_sint() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_real() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // Byte offsets of the value in the text it was read from ([begin, end)); 0 for built values.
  std::uint32_t begin_offset() const { return begin_; }
  std::uint32_t end_offset() const { return end_; }

  // Equal content; positions do not count.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  friend class Parser;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      v_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  v_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes from 1; 0 before the first byte of a line
  friend bool operator==(const Position&, const Position&) = default;
};

// A reader or decoder error: the description and, for faults tied to the text, where.
struct Error {
  std::string message;
  std::optional<Position> position;

  // "{message} at line {line} column {column}", or the message alone.
  std::string to_string() const;
  lumora::Error to_error() const { return lumora::Error(to_string()); }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Expected = lumora::expected<T, Error>;

// Arrays and objects nest at most this deep, the outermost counting as level 1.
inline constexpr int kMaxDepth = 127;

struct ParseOptions {
  // Keep every member of every object in text order (repeated names included), for readers that
  // must see what the text held rather than the tree's reduced form.
  bool keep_duplicates = false;
};

// Exactly one JSON value, optionally surrounded by whitespace.
Expected<Value> parse(std::string_view text, ParseOptions options = {});

// Line and column of a byte offset, counted as the reader counts them.
Position position_of(std::string_view text, std::size_t offset);

// Compact writers. Strings escape only `"`, `\` and U+0000..U+001F; doubles are written in their
// shortest form that reads back as the same double (with a fraction or exponent), non-finite ones
// as null.
void write(std::string& out, const Value& value);
std::string to_string(const Value& value);
inline void write_string(std::string& out, std::string_view text) { append_json_string(out, text); }
void write_double(std::string& out, double value);
void write_uint(std::string& out, std::uint64_t value);
void write_sint(std::string& out, std::int64_t value);

// The shortest decimal text of `value` without exponent, with ".0" when it is whole: the form
// decoder errors name a double by ("floating point `1.5`").
std::string plain_double(double value);

}  // namespace lumora::json
