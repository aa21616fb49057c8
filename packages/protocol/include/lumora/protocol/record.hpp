#pragma once
// Records read from and written to JSON, each described once by a table of its fields.
//
//   struct HelloPayload {
//     std::string device_name;
//     Platform platform;                        // an enumeration with describe_enum (enums.hpp)
//     std::vector<VideoCodec> codecs;
//     std::optional<std::uint16_t> port;        // std::optional: may be missing or null
//     bool include_tree = true;                 // .or_default(): missing keeps the initializer
//     friend bool operator==(const HelloPayload&, const HelloPayload&) = default;
//   };
//   // Found by argument-dependent lookup, so it sits in the record's own namespace.
//   constexpr auto describe(json::Tag<HelloPayload>) {
//     using R = HelloPayload;
//     return json::record<R>("HelloPayload",
//                            json::field("deviceName", &R::device_name),
//                            json::field("platform", &R::platform),
//                            json::field("codecs", &R::codecs),
//                            json::field("port", &R::port),
//                            json::field("includeTree", &R::include_tree).or_default());
//   }
//
//   json::Expected<HelloPayload> h = json::decode<HelloPayload>(value);          // a wire payload
//   auto c = json::decode<ControlPayload>(value, json::kInterface);              // handed over
//   auto t = json::decode_text<TvDevice>(text, json::kText);                     // straight from text
//   std::string out = json::to_json(*h);   // or json::encode(buffer, *h) to append
//
// From that one table come the object form (members in any order), the array form (field values
// in declaration order), the writer (present fields in declaration order, absent optional ones left
// out, or written as null with .null_when_absent()) and every error text: "missing field `x`",
// "unknown field `x`, expected ...", "invalid type: ..., expected ...", "invalid value: ...",
// "invalid length ...". Object members are examined in the order the tree holds them; the first
// bad one decides, then the first missing required field in declaration order.
//
// A field's member type picks its codec: bool, std::string, the integer types (range-checked,
// "u16", "i32", ...), double, lumora::Uuid, std::vector<T> ("a sequence"), std::optional<T>,
// json::Value (any JSON value kept as it is), an enumeration (describe_enum), another record
// (describe), or a tagged union (describe returning json::tagged, see below).
//
// A record refuses keys that are not its fields ("unknown field"), unless its description says
// `.skip_unknown_keys()` (the media settings and the TV records do); a strict record nested in a
// lenient one stays strict.
//
// How a value is read depends on where it comes from; that is the `Mode`:
//   kWire       a payload on the wire: too long arrays give "{n} elements in sequence";
//   kInterface  a value handed over by the interface: too long arrays give "fewer elements in
//               array", a unit variant's one-member object must hold null;
//   kLenient    as kInterface, and every record skips unknown keys;
//   kText       read straight from text: repeated keys give "duplicate field `x`", members are
//               seen in text order and every error carries the line and column.
//
// Tagged unions ("kind": "screen" beside the variant's fields) are a std::variant of records
// described with json::variant_record, the union itself described with json::tagged (see there).
// Interface command arguments: json::decode_argument<T>(args, "video", "platform_choice").

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/core/uuid.hpp"
#include "lumora/protocol/json.hpp"

namespace lumora::json {

struct Mode {
  // False: every record read in this mode skips unknown keys (records stating
  // `.skip_unknown_keys()` skip them in any mode).
  bool deny_unknown_fields = true;
  // Too many array elements: "fewer elements in array" instead of "{n} elements in sequence".
  bool fewer_elements_text = false;
  // A unit variant written as a one-member object may hold {} as well as null.
  bool unit_from_empty_object = true;
  // Only meaningful for objects kept in text order (decode_text).
  bool refuse_duplicate_fields = false;
};

inline constexpr Mode kWire{};
inline constexpr Mode kInterface{.fewer_elements_text = true, .unit_from_empty_object = false};
inline constexpr Mode kLenient{
    .deny_unknown_fields = false, .fewer_elements_text = true, .unit_from_empty_object = false};
inline constexpr Mode kText{.unit_from_empty_object = false, .refuse_duplicate_fields = true};

template <class T>
struct Tag {};

// The state of one decoding run: its mode, the text the tree came from (for positions) and the
// first error.
class Reader {
 public:
  explicit Reader(const Mode& mode, std::string_view source = {}) : mode_(mode), source_(source) {}

  const Mode& mode() const { return mode_; }
  bool from_text() const { return !source_.empty(); }

  // Records the error (at the end of `at` when reading text); always returns false.
  bool fail(const Value& at, std::string message);
  // As fail, at the first byte of `at`.
  bool fail_at_start(const Value& at, std::string message);
  Error take_error() { return std::move(error_); }

 private:
  Mode mode_;
  std::string_view source_;
  Error error_;
};

// The texts of decoding errors.
std::string found_text(const Value& v);  // "null", "integer `5`", "string \"x\"", "map", ...
std::string one_of(std::span<const std::string_view> names);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

template <class T, class = void>
struct Codec;

// --- scalars ---------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, Reader& r) {
    if (const bool* b = v.as_bool()) return out = *b, true;
    return r.fail(v, invalid_type(v, "a boolean"));
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, Reader& r) {
    if (const std::string* s = v.as_string()) return out = *s, true;
    return r.fail(v, invalid_type(v, "a string"));
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<double> {
  static bool read(const Value& v, double& out, Reader& r) {
    if (const double* d = v.as_real()) return out = *d, true;
    if (const auto* u = v.as_uint()) return out = static_cast<double>(*u), true;
    if (const auto* s = v.as_sint()) return out = static_cast<double>(*s), true;
    return r.fail(v, invalid_type(v, "f64"));
  }
  static void write(std::string& out, double v) { write_double(out, v); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class I>
struct Codec<
    I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static bool read(const Value& v, I& out, Reader& r) {
    constexpr auto name = detail::int_name<I>();
    if (const std::uint64_t* u = v.as_uint()) {
      if (*u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return out = static_cast<I>(*u), true;
      return r.fail(v, invalid_value(found_text(v), name));
    }
    if (const std::int64_t* s = v.as_sint()) {
      if constexpr (std::is_signed_v<I>) {
        if (*s >= static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return out = static_cast<I>(*s), true;
      }
      return r.fail(v, invalid_value(found_text(v), name));
    }
    return r.fail(v, invalid_type(v, name));
  }
  static void write(std::string& out, I v) {
    if constexpr (std::is_signed_v<I>)
      write_sint(out, v);
    else
      write_uint(out, v);
  }
};

template <>
struct Codec<Uuid> {
  static bool read(const Value& v, Uuid& out, Reader& r);
  static void write(std::string& out, const Uuid& v);
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static bool read(const Value& v, Value& out, Reader&) { return out = v, true; }
  static void write(std::string& out, const Value& v) { json::write(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, Reader& r) {
    if (v.is_null()) return out.reset(), true;
    return Codec<T>::read(v, out.emplace(), r);
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Value& v, std::vector<T>& out, Reader& r) {
    const Array* a = v.as_array();
    if (!a) return r.fail(v, invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(a->size());
    for (const Value& item : *a) {
      if (!Codec<T>::read(item, out.emplace_back(), r)) return false;
    }
    return true;
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
};

// --- enumerations ----------------------------------------------------------------------------

// A closed set of values without data, numbered from 0 in declaration order, each with its wire
// string:  constexpr auto describe_enum(json::Tag<Role>) { return json::enumeration<Role>("pc", "tv"); }
template <class E, std::size_t N>
struct Enumeration {
  std::array<std::string_view, N> names;

  constexpr std::string_view name(E e) const { return names[static_cast<std::size_t>(e)]; }
  constexpr std::optional<E> find(std::string_view s) const {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
  }
};

template <class E, class... S>
constexpr Enumeration<E, sizeof...(S)> enumeration(S... names) {
  return {{std::string_view(names)...}};
}

template <class E>
concept Enumerated = std::is_enum_v<E> && requires {
  describe_enum(Tag<E>{});
};

template <Enumerated E>
inline constexpr auto enumeration_of = describe_enum(Tag<E>{});

// The wire string of an enumeration value, and the value of a wire string.
template <Enumerated E>
constexpr std::string_view wire_name(E e) {
  return enumeration_of<E>.name(e);
}
template <Enumerated E>
constexpr std::optional<E> from_wire(std::string_view s) {
  return enumeration_of<E>.find(s);
}

bool read_enum_index(const Value& v, std::span<const std::string_view> names, std::size_t& index, Reader& r);

template <class E>
struct Codec<E, std::enable_if_t<Enumerated<E>>> {
  static bool read(const Value& v, E& out, Reader& r) {
    std::size_t i = 0;
    if (!read_enum_index(v, enumeration_of<E>.names, i, r)) return false;
    out = static_cast<E>(i);
    return true;
  }
  static void write(std::string& out, E v) { write_string(out, wire_name(v)); }
};

// --- records ---------------------------------------------------------------------------------

enum class Presence : std::uint8_t { required, optional, defaulted };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;

  std::string_view key;
  M R::*member;
  Presence presence;
  bool write_null = false;
  bool element_required = false;

  // Missing: the member keeps the value it was initialised with.
  constexpr Field or_default() const {
    Field f = *this;
    f.presence = Presence::defaulted;
    return f;
  }
  // An absent optional value is written as null instead of being left out.
  constexpr Field null_when_absent() const {
    Field f = *this;
    f.write_null = true;
    return f;
  }
  // In the array form a missing element is an error even for an optional or defaulted field.
  constexpr Field needs_element() const {
    Field f = *this;
    f.element_required = true;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, is_optional_v<M> ? Presence::optional : Presence::required};
}

template <class R, class... F>
struct Record {
  std::string_view prefix;  // "struct " or "struct variant "
  std::string_view name;
  std::tuple<F...> fields;
  bool skip_unknown = false;
  static constexpr std::size_t size = sizeof...(F);

  // Keys that are not fields are passed over instead of refused.
  constexpr Record skip_unknown_keys() const {
    Record r = *this;
    r.skip_unknown = true;
    return r;
  }

  std::string expecting() const { return fmt::format("{}{}", prefix, name); }
  constexpr std::array<std::string_view, sizeof...(F)> keys() const {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.key...}; },
                      fields);
  }
};

// A record read and written as a JSON object ("struct {name}" in errors).
template <class R, class... F>
constexpr Record<R, F...> record(std::string_view name, F... fields) {
  return {"struct ", name, {fields...}, false};
}
// A record that is one variant of a tagged union ("struct variant {name}" in errors).
template <class R, class... F>
constexpr Record<R, F...> variant_record(std::string_view name, F... fields) {
  return {"struct variant ", name, {fields...}, false};
}

template <class T>
concept Described = requires {
  describe(Tag<T>{});
};

template <Described T>
inline constexpr auto description_of = describe(Tag<T>{});

template <class T>
inline constexpr bool is_record_v = false;
template <class R, class... F>
inline constexpr bool is_record_v<Record<R, F...>> = true;

namespace detail {

std::string elements_text(std::string_view expecting, std::size_t n);  // "struct X with 3 elements"
std::string too_long_text(std::size_t n, bool fewer);                  // "3 elements in sequence"

template <class D, class T>
bool read_record_object(const D& d, const Value& v, const Object& obj, T& out, Reader& r,
                        std::string_view skip_key = {}) {
  constexpr std::size_t N = D::size;
  const auto keys = d.keys();
  std::array<bool, N> seen{};
  for (const Member& m : obj) {
    std::size_t idx = 0;
    while (idx < N && keys[idx] != m.key) ++idx;
    if (idx == N) {
      if (!skip_key.empty() && m.key == skip_key) continue;
      if (!d.skip_unknown && r.mode().deny_unknown_fields) return r.fail(v, unknown_field(m.key, keys));
      continue;
    }
    if (seen[idx] && r.mode().refuse_duplicate_fields) return r.fail(m.value, duplicate_field(m.key));
    seen[idx] = true;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == idx ? (ok = Codec<typename std::tuple_element_t<I, decltype(d.fields)>::member_type>::read(
                              m.value, out.*(std::get<I>(d.fields).member), r),
                          true)
                       : false) ||
             ...);
    }
    (std::make_index_sequence<N>{});
    if (!ok) return false;
  }
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((std::get<I>(d.fields).presence == Presence::required && !seen[I]
                ? (ok = r.fail(v, missing_field(keys[I])), true)
                : false) ||
           ...);
  }
  (std::make_index_sequence<N>{});
  return ok;
}

// `first` elements of the array were taken by the caller (a tag), the fields follow.
template <class D, class T>
bool read_record_array(const D& d, const Value& v, const Array& arr, T& out, Reader& r,
                       std::size_t first = 0) {
  constexpr std::size_t N = D::size;
  const std::size_t n = arr.size() - first;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (!ok) return;
          const auto& f = std::get<I>(d.fields);
          using M = typename std::tuple_element_t<I, decltype(d.fields)>::member_type;
          if (I < n) {
            ok = Codec<M>::read(arr[first + I], out.*f.member, r);
          } else if (f.presence == Presence::required || f.element_required) {
            ok = r.fail(v, invalid_length(I, elements_text(d.expecting(), N)));
          }
        }(),
        ...);
  }
  (std::make_index_sequence<N>{});
  if (ok && n > N) return r.fail(v, invalid_length(n, too_long_text(N, r.mode().fewer_elements_text)));
  return ok;
}

template <class D, class T>
void write_record_fields(const D& d, std::string& out, const T& v, bool first) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::member_type;
              const M& m = v.*f.member;
              if constexpr (is_optional_v<M>) {
                if (!m && !f.write_null) return;
              }
              if (!first) out += ',';
              first = false;
              write_string(out, f.key);
              out += ':';
              Codec<M>::write(out, m);
            }(),
            ...);
      },
      d.fields);
}

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<is_record_v<std::remove_cvref_t<decltype(describe(Tag<T>{}))>>>> {
  static bool read(const Value& v, T& out, Reader& r) {
    constexpr const auto& d = description_of<T>;
    if (const Object* o = v.as_object()) return detail::read_record_object(d, v, *o, out, r);
    if (const Array* a = v.as_array()) return detail::read_record_array(d, v, *a, out, r);
    return r.fail(v, invalid_type(v, d.expecting()));
  }
  static void write(std::string& out, const T& v) {
    out += '{';
    detail::write_record_fields(description_of<T>, out, v, true);
    out += '}';
  }
};

// --- tagged unions ---------------------------------------------------------------------------

// A std::variant whose alternatives are records (variant_record) or field-less structs, chosen by
// a tag key that stands beside the variant's fields in one object ("kind": "screen", ...), or by
// the first element of the array form. Field-less alternatives ignore every other key.
//   constexpr auto describe(json::Tag<CaptureSource>) {   // CaptureSource = std::variant<...>
//     return json::tagged<CaptureSource>("kind", "CaptureSource", "screen", "window", "test");
//   }
// As std::variant lives in std, ADL finds describe only through the alternatives' namespace.
template <class V, std::size_t N>
struct Tagged {
  std::string_view tag;
  std::string_view name;
  std::array<std::string_view, N> names;
  std::string expecting() const { return fmt::format("internally tagged enum {}", name); }
};

template <class V, class... S>
constexpr Tagged<V, sizeof...(S)> tagged(std::string_view tag, std::string_view name, S... names) {
  static_assert(sizeof...(S) == std::variant_size_v<V>, "one tag value per alternative");
  return {tag, name, {std::string_view(names)...}};
}

template <class T>
inline constexpr bool is_tagged_v = false;
template <class V, std::size_t N>
inline constexpr bool is_tagged_v<Tagged<V, N>> = true;

namespace detail {

bool read_tag(const Value& tag, std::span<const std::string_view> names, std::size_t& index, Reader& r);

template <class A>
bool read_alternative(const Value& v, A& out, Reader& r, std::string_view tag_key, std::size_t first) {
  if constexpr (Described<A>) {
    constexpr const auto& d = description_of<A>;
    if (const Object* o = v.as_object()) return read_record_object(d, v, *o, out, r, tag_key);
    return read_record_array(d, v, *v.as_array(), out, r, first);
  } else {
    return true;
  }
}

}  // namespace detail

template <class V>
struct Codec<V, std::enable_if_t<is_tagged_v<std::remove_cvref_t<decltype(describe(Tag<V>{}))>>>> {
  static bool read(const Value& v, V& out, Reader& r) {
    constexpr const auto& d = description_of<V>;
    const Value* tag = nullptr;
    std::size_t first = 0;
    if (const Object* o = v.as_object()) {
      tag = o->find(d.tag);
    } else if (const Array* a = v.as_array()) {
      if (!a->empty()) tag = &a->front();
      first = 1;
    } else {
      return r.fail(v, invalid_type(v, d.expecting()));
    }
    if (!tag) return r.fail(v, missing_field(d.tag));
    std::size_t idx = 0;
    if (!detail::read_tag(*tag, d.names, idx, r)) return false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == idx ? (ok = detail::read_alternative(v, out.template emplace<I>(), r, d.tag, first), true)
                       : false) ||
             ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    return ok;
  }
  static void write(std::string& out, const V& v) {
    constexpr const auto& d = description_of<V>;
    out += '{';
    write_string(out, d.tag);
    out += ':';
    write_string(out, d.names[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (Described<A>) detail::write_record_fields(description_of<A>, out, alt, false);
        },
        v);
    out += '}';
  }
};

// --- entry points ----------------------------------------------------------------------------

template <class T>
Expected<T> decode(const Value& value, const Mode& mode = kWire) {
  Reader r(mode);
  T out{};
  if (!Codec<T>::read(value, out, r)) return lumora::unexpected(r.take_error());
  return out;
}

// Reads the text and decodes it; every error names its line and column. With
// `refuse_duplicate_fields` members are seen in text order, repeated ones included.
template <class T>
Expected<T> decode_text(std::string_view text, const Mode& mode = kText) {
  auto value = parse(text, {.keep_duplicates = mode.refuse_duplicate_fields});
  if (!value) return lumora::unexpected(std::move(value.error()));
  Reader r(mode, text);
  T out{};
  if (!Codec<T>::read(*value, out, r)) return lumora::unexpected(r.take_error());
  return out;
}

template <class T>
void encode(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(128);
  Codec<T>::write(out, value);
  return out;
}

// An interface command argument: the value under `key` of the command's arguments, decoded.
// Failures read "invalid args `{key}` for command `{command}`: {reason}".
lumora::expected<const Value*, std::string> argument(const Object& args, std::string_view key,
                                                     std::string_view command);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

template <class T>
lumora::expected<T, std::string> decode_argument(const Object& args, std::string_view key,
                                                 std::string_view command, const Mode& mode = kInterface) {
  auto v = argument(args, key, command);
  if (!v) return lumora::unexpected(std::move(v.error()));
  auto t = decode<T>(**v, mode);
  if (!t) return lumora::unexpected(invalid_args(key, command, t.error().to_string()));
  return std::move(*t);
}

}  // namespace lumora::json
