/*
 * Writes Value trees as compact JSON and formats numbers as text. write and to_string both go
 * through write_value, which recurses into arrays and objects and appends to one shared string.
 * Doubles have two forms: write_double may use an exponent and serves JSON output, while
 * plain_double spells out every digit.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "lumora/protocol/json.hpp"

namespace lumora::json {

void write_uint(std::string& out, std::uint64_t value) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_sint(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_double(std::string& out, double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes "1e+100" and "1e-07"; the shorter exponent reads back the same.
  char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
  if (!e) {
    out.append(buf, r.ptr);
    // Without the suffix 5.0 would be written as "5" and parsed back as an integer.
    if (!std::memchr(buf, '.', static_cast<std::size_t>(r.ptr - buf))) out += ".0";
    return;
  }
  out.append(buf, e + 1);
  const char* q = e + 1;
  // Drops the plus sign and leading zeros but keeps at least one digit: "1e+100" becomes "1e100"
  // and "1e-07" becomes "1e-7".
  if (*q == '+') ++q;
  if (*q == '-') out += *q++;
  while (q + 1 < r.ptr && *q == '0') ++q;
  out.append(q, static_cast<std::size_t>(r.ptr - q));
}

std::string plain_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest round-trip digits, then placed without exponent: 2^64 is "18446744073709552000.0".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over, while a minus sign is left for
  // it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  // The value is below 1, so zeros go before the digits. 0.00125 has digits 125 and exponent -3,
  // so point is -2 and two zeros are added.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    // 1500 has digits 15 and point 4, so two zeros are appended, giving "1500.0".
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      break;
    case Kind::boolean:
      out += *v.as_bool() ? "true" : "false";
      break;
    case Kind::uint:
      write_uint(out, *v.as_uint());
      break;
    case Kind::sint:
      write_sint(out, *v.as_sint());
      break;
    case Kind::real:
      write_double(out, *v.as_real());
      break;
    case Kind::string:
      write_string(out, *v.as_string());
      break;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : *v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      // Members are written in stored order, including repeated keys if the object kept them.
      for (const Member& m : *v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, m.key);
        out += ':';
        write_value(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void write(std::string& out, const Value& value) { write_value(out, value); }

std::string to_string(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace lumora::json
