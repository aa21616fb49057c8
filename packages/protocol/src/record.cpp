/*
 * Reads enum names and UUIDs out of JSON values and builds the error texts for what it refuses. A
 * read either fills its output and returns true, or stores one message in the Reader through fail
 * or fail_at_start and returns false. The text builders hold no state and feed those two calls.
 * The tests compare their wording exactly, so changing a word changes expected results.
 */
#include "lumora/protocol/record.hpp"

namespace lumora::json {

// Returns false so that a reader can end with return r.fail(...). The position is set just for
// values read from text and is the end of the value: the four bytes of "px" with its quotes give
// column 4.
bool Reader::fail(const Value& at, std::string message) {
  error_.message = std::move(message);
  if (from_text()) error_.position = position_of(source_, at.end_offset());
  return false;
}

// Points at the first byte of the value instead of its end. position_of counts the bytes before an
// offset, hence the + 1: for two spaces and a 7, begin_offset is 2 and the column is 3.
bool Reader::fail_at_start(const Value& at, std::string message) {
  error_.message = std::move(message);
  if (from_text()) error_.position = position_of(source_, std::size_t{at.begin_offset()} + 1);
  return false;
}

std::string found_text(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", *v.as_bool());
    case Kind::uint:
      return fmt::format("integer `{}`", *v.as_uint());
    case Kind::sint:
      return fmt::format("integer `{}`", *v.as_sint());
    case Kind::real:
      return fmt::format("floating point `{}`", plain_double(*v.as_real()));
    case Kind::string: {
      std::string out = "string ";
      write_string(out, *v.as_string());
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return {};
}

// No names give an empty text; unknown_field and unknown_variant test for that first and use their
// own wording.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(fields));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(variants));
}

namespace {

// Compares the exact bytes, so PC does not match pc. On failure index keeps its old value.
bool match_name(const Value& at, std::string_view s, std::span<const std::string_view> names,
                std::size_t& index, Reader& r) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  return r.fail(at, unknown_variant(s, names));
}

}  // namespace

// Takes "tv" or an object with that one name as its key, such as {"tv":null}. index is set as soon
// as the name matches, so {"tv":1} changes it although the result is false; rely on it after true
// alone.
bool read_enum_index(const Value& v, std::span<const std::string_view> names, std::size_t& index, Reader& r) {
  if (const std::string* s = v.as_string()) return match_name(v, *s, names, index, r);
  if (const Object* o = v.as_object()) {
    if (o->size() != 1) return r.fail(v, invalid_value("map", "map with a single key"));
    const Member& m = *o->begin();
    if (!match_name(v, m.key, names, index, r)) return false;
    if (m.value.is_null()) return true;
    const Object* unit = m.value.as_object();
    if (unit && unit->empty() && r.mode().unit_from_empty_object) return true;
    return r.fail(m.value, invalid_type(m.value, "unit"));
  }
  // A value of the wrong kind is reported by source: read from text it gets a syntax-style message
  // at its start, otherwise a message that names the found type.
  if (r.from_text()) return r.fail_at_start(v, "expected value");
  return r.fail(v, invalid_type(v, "string or map"));
}

bool Codec<Uuid>::read(const Value& v, Uuid& out, Reader& r) {
  const std::string* s = v.as_string();
  if (!s) return r.fail(v, invalid_type(v, "a formatted UUID string"));
  auto u = Uuid::parse(*s);
  if (!u) return r.fail(v, fmt::format("UUID parsing failed: {}", u.error()));
  out = *u;
  return true;
}

void Codec<Uuid>::write(std::string& out, const Uuid& v) {
  out += '"';
  out += v.to_string();
  out += '"';
}

namespace detail {

std::string elements_text(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

std::string too_long_text(std::size_t n, bool fewer) {
  if (fewer) return "fewer elements in array";
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

// Stricter than read_enum_index: a tag has to be a string, and the one-member object form is
// refused.
bool read_tag(const Value& tag, std::span<const std::string_view> names, std::size_t& index, Reader& r) {
  if (const std::string* s = tag.as_string()) return match_name(tag, *s, names, index, r);
  return r.fail(tag, invalid_type(tag, "variant identifier"));
}

}  // namespace detail

// The pointer refers to the value inside args, so args has to outlive its use. A missing key gives
// the full invalid_args text, in which the command name appears twice.
lumora::expected<const Value*, std::string> argument(const Object& args, std::string_view key,
                                                     std::string_view command) {
  if (const Value* v = args.find(key)) return v;
  return lumora::unexpected(
      invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace lumora::json
