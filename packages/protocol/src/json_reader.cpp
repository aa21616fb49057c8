/*
 * Turns JSON text into a tree of Value nodes in one forward pass, and finds or replaces members of
 * the resulting objects. parse runs a Parser once: parse_value picks a parsing method by the next
 * byte, and that method moves the shared cursor p_ and writes straight into the Value it was
 * given. The first fault fills error_ and returns false, which unwinds the whole recursion.
 * Objects end up sorted by key unless duplicates are kept, and find and set choose their search by
 * that state.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lumora/core/hex.hpp"
#include "lumora/protocol/json.hpp"

namespace lumora::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is not a surrogate; parse_escape makes sure of both
// before calling. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t n;
  std::uint32_t min;
  std::uint32_t cp;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character,
  // and leads above F4 would pass 0x10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // The length has to be checked before the loop, which reads the continuation bytes without
  // looking at end again.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms or surrogates. E0 80 AF decodes to 0x2F,
  // below the three-byte minimum of 0x800, and ED A0 80 decodes to 0xD800; both are refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Recursive descent over the bytes. Positions follow one rule: a fault detected while looking at a
// byte that is not consumed is reported at that byte (1-based column), a fault detected after
// consuming bytes at the count of bytes consumed on the line.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

  // Good for one call per Parser, since the cursor is not rewound and error_ is moved out on
  // failure. Whitespace may follow the value, but other bytes may not.
  Expected<Value> run() {
    Value out;
    if (!parse_value(out)) return lumora::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      peek_error("trailing characters");
      return lumora::unexpected(std::move(error_));
    }
    return out;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Returns false so that callers can fail with a single return statement. Line and column are
  // worked out here by rescanning the text, which keeps the cost of counting lines off successful
  // parses.
  bool fail_at(std::size_t offset, const char* message) {
    error_.message = message;
    error_.position = position_of(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)), offset);
    return false;
  }
  bool error(const char* message) { return fail_at(offset(), message); }
  // Adding one names the byte under the cursor: in "[1 2]" the 2 sits at offset 3 and is reported
  // at column 4. At the end of the text there is no such byte, so the offset is held to the text's
  // length.
  bool peek_error(const char* message) { return fail_at(std::min(offset() + 1, size()), message); }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  bool parse_value(Value& out) {
    skip_ws();
    if (p_ == end_) return peek_error("EOF while parsing a value");
    // Taken after the whitespace is skipped, so begin_ and end_ enclose just the value's own text
    // as byte offsets.
    out.begin_ = static_cast<std::uint32_t>(offset());
    bool ok;
    switch (*p_) {
      case 'n':
        ++p_;
        // Nothing is stored for null, so this relies on the caller passing a freshly constructed
        // Value.
        ok = parse_ident("ull");
        break;
      case 't':
        ++p_;
        ok = parse_ident("rue");
        if (ok) out.v_ = true;
        break;
      case 'f':
        ++p_;
        ok = parse_ident("alse");
        if (ok) out.v_ = false;
        break;
      case '-':
        ++p_;
        ok = parse_number(false, out);
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        ok = parse_number(true, out);
        break;
      case '"':
        ++p_;
        ok = parse_string(out.v_.emplace<std::string>());
        break;
      case '[':
        // depth_ counts the remaining levels and bounds the native stack use. Starting from
        // kMaxDepth + 1, it lets kMaxDepth nested containers through and refuses the next one.
        // Failing paths need not restore it, as the parse ends there.
        if (--depth_ == 0) return peek_error("recursion limit exceeded");
        ++p_;
        ok = parse_array(out);
        ++depth_;
        break;
      case '{':
        if (--depth_ == 0) return peek_error("recursion limit exceeded");
        ++p_;
        ok = parse_object(out);
        ++depth_;
        break;
      default:
        return peek_error("expected value");
    }
    out.end_ = static_cast<std::uint32_t>(offset());
    return ok;
  }

  // Matches what follows the first letter, which parse_value has already consumed. A wrong byte is
  // consumed before it is compared, so "nulx" fails at column 4, on the x.
  bool parse_ident(const char* rest) {
    for (; *rest; ++rest) {
      if (p_ == end_) return error("EOF while parsing a value");
      if (*p_++ != *rest) return error("expected ident");
    }
    return true;
  }

  // Stores non-negative integers as uint64, negative ones as int64, and the rest as double:
  // fractions, exponents, negative zero and integers that fit neither type. When positive is false
  // the minus sign has been consumed, so start steps back to include it for parse_double.
  bool parse_number(bool positive, Value& out) {
    const char* start = positive ? p_ : p_ - 1;
    if (p_ == end_) return error("EOF while parsing a value");
    const char first = *p_;
    if (!is_digit(first)) {
      ++p_;
      return error("invalid number");
    }
    std::uint64_t n = 0;
    bool overflow = false;
    if (first == '0') {
      ++p_;
      // A leading zero must stand alone in the integer part, so "01" is refused while "0.1" and
      // "0e1" go on.
      if (p_ != end_ && is_digit(*p_)) return peek_error("invalid number");
    } else {
      while (p_ != end_ && is_digit(*p_)) {
        const std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
        // Asks whether n * 10 + d would pass UINT64_MAX without computing it. With n =
        // 1844674407370955161 a next digit of 5 still fits, but 6 sets overflow. The loop then
        // keeps consuming digits so that p_ reaches the end of the number.
        if (!overflow && (n > (UINT64_MAX - d) / 10)) overflow = true;
        if (!overflow) n = n * 10 + d;
        ++p_;
      }
    }
    bool real = overflow;
    // Clinger's fast path: a mantissa of at most 53 bits scaled by at most 10^22 converts exactly
    // with one rounding; anything else goes to the full conversion.
    constexpr std::uint64_t kMaxExact = 1ull << 53;
    bool exact = !overflow && n <= kMaxExact;
    std::uint64_t mantissa = n;
    long scale = 0;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) {
        return p_ == end_ ? peek_error("EOF while parsing a value") : peek_error("invalid number");
      }
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        // The bound leaves room for one more digit of up to 9 without passing 2^53. "12.5" gives
        // mantissa 125 and scale -1. Once a digit has been left out, exact stays false, because
        // the mantissa no longer holds the whole number.
        if (exact && mantissa <= (kMaxExact - 9) / 10) {
          mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - '0');
          --scale;
        } else {
          exact = false;
        }
      }
      real = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative_exp = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative_exp = *p_++ == '-';
      if (p_ == end_) return error("EOF while parsing a value");
      if (!is_digit(*p_)) {
        ++p_;
        return error("invalid number");
      }
      long e = 0;
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        // Growth stops once e has reached 100000, so a long run of exponent digits cannot overflow
        // it; the digits are still consumed.
        if (e < 100000) e = e * 10 + (*p_ - '0');
      }
      scale += negative_exp ? -e : e;
      real = true;
    }
    if (!real) {
      if (positive) {
        out.v_ = n;
        return true;
      }
      if (n == 0) {
        // "-0" keeps its sign, which only a double can.
        out.v_ = -0.0;
        return true;
      }
      // The limit is 2^63, the magnitude of INT64_MIN. Subtracting in unsigned arithmetic avoids
      // negating a value that int64 cannot hold. Larger magnitudes fall through to parse_double,
      // as they are also beyond kMaxExact.
      if (n <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.v_ = static_cast<std::int64_t>(0 - n);
        return true;
      }
    }
    if (exact && scale >= -22 && scale <= 22) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double d = static_cast<double>(mantissa);
      // Negative scales divide, because 10^22 and the smaller powers in the table are exact
      // doubles while 0.1 and the like are not. "2.5" becomes 25 / 10.
      d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
      out.v_ = positive ? d : -d;
      return true;
    }
    return parse_double(start, out);
  }

  // Converts the text from start, including any minus sign, up to p_, so the cursor must already
  // be at the end of the number.
  bool parse_double(const char* start, Value& out) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // from_chars gives the same code for results too large and too small, and leaves d
      // unchanged, so the text is examined again. "1e400" fails here, while "-1e-400" becomes
      // -0.0.
      if (overflows(start)) return error("number out of range");
      d = *start == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return error("invalid number");
    }
    out.v_ = d;
    return true;
  }

  // Out of range is either too large (an error) or too small (zero): the decimal exponent of the
  // first significant digit tells which.
  bool overflows(const char* start) const {
    const char* q = start;
    if (*q == '-') ++q;
    long long lead = 0;  // position of the first non-zero digit relative to the decimal point
    bool found = false;
    for (; q != p_ && is_digit(*q); ++q) {
      if (*q != '0') found = true;
      if (found) ++lead;
    }
    if (q != p_ && *q == '.') {
      ++q;
      long long frac = 0;
      for (; q != p_ && is_digit(*q); ++q) {
        --frac;
        if (!found && *q != '0') {
          found = true;
          // Puts the value in the form 0.d... times 10^lead. For "0.001" the first non-zero digit
          // is found with frac at -3, which makes lead -2; for "123" the integer loop makes it 3.
          lead = frac + 1;
        }
      }
    }
    long long exp = 0;
    if (q != p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      for (; q != p_; ++q) {
        exp = exp * 10 + (*q - '0');
        // Past this size the sign of the exponent settles the answer, and stopping keeps exp from
        // overflowing.
        if (exp > 100000000) break;
      }
      if (neg) exp = -exp;
    }
    return found && lead + exp > 0;
  }

  bool parse_hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return error("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_digit_value(*p_++);
      if (v < 0) return error("invalid escape");
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    out = n;
    return true;
  }

  bool parse_escape(std::string& out) {
    if (p_ == end_) return error("EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return error("invalid escape");
    }
    std::uint32_t n;
    if (!parse_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (p_ == end_) return error("EOF while parsing a string");
      if (*p_++ != expected) return error("unexpected end of hex escape");
    }
    std::uint32_t n2;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    // Each half carries ten bits. D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000, which is
    // 0x1F600.
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Starts after the opening quote and consumes the closing one. Plain bytes are not appended one
  // at a time: run marks the start of the pending stretch, which is copied whole at an escape or
  // at the end. On failure out may hold part of the string.
  bool parse_string(std::string& out) {
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return error("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!parse_escape(out)) return false;
        // The escape has already been appended in decoded form, so the next stretch must begin
        // after it.
        run = p_;
      } else if (c < 0x20) {
        ++p_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c >= 0x80) {
        const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                            reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          ++p_;
          return error("invalid unicode code point");
        }
        p_ += n;
      } else {
        ++p_;
      }
    }
  }

  // Elements are added empty and then parsed in place. The items reference stays valid through the
  // recursion, because nested calls write only inside the new element.
  bool parse_array(Value& out) {
    Array& items = out.v_.emplace<Array>();
    for (;;) {
      skip_ws();
      if (p_ == end_) return peek_error("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        break;
      }
      // An empty list doubles as the test for the first element, which needs no comma before it.
      if (!items.empty()) {
        if (*p_ != ',') return peek_error("expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return peek_error("EOF while parsing a value");
        if (*p_ == ']') return peek_error("trailing comma");
      }
      if (items.empty()) items.reserve(4);
      items.emplace_back();
      if (!parse_value(items.back())) return false;
    }
    return true;
  }

  // Follows the same scheme as parse_array, with a key and colon before each value. The member is
  // added before its key is read, so both parts are parsed into their final place.
  bool parse_object(Value& out) {
    Object& obj = out.v_.emplace<Object>();
    auto& members = obj.members_;
    for (;;) {
      skip_ws();
      if (p_ == end_) return peek_error("EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (!members.empty()) {
        if (*p_ != ',') return peek_error("expected `,` or `}`");
        ++p_;
        skip_ws();
        if (p_ == end_) return peek_error("EOF while parsing a value");
      }
      // Can only be reached after a comma, since a closing brace without one has already ended the
      // loop.
      if (*p_ == '}') return peek_error("trailing comma");
      if (*p_ != '"') return peek_error("key must be a string");
      ++p_;
      if (members.empty()) members.reserve(8);
      members.emplace_back();
      if (!parse_string(members.back().key)) return false;
      skip_ws();
      if (p_ == end_) return peek_error("EOF while parsing an object");
      if (*p_ != ':') return peek_error("expected `:`");
      ++p_;
      if (!parse_value(members.back().value)) return false;
    }
    if (options_.keep_duplicates) {
      // Tells find and set that the members are unsorted and may repeat a name.
      obj.text_order_ = true;
    } else {
      normalize(members);
    }
    return true;
  }

  // Sorts by name, keeping of each name only its last occurrence.
  static void normalize(std::vector<Member>& members) {
    if (members.size() < 2) return;
    bool ordered = true;
    // The comparison is strict, so equal neighbours count as unordered and go on to be merged
    // below.
    for (std::size_t i = 1; i < members.size() && ordered; ++i) ordered = members[i - 1].key < members[i].key;
    if (ordered) return;
    const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (members.size() <= 16) {
      // Insertion sort: stable, and without the scratch buffer stable_sort allocates.
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (!by_key(members[i], members[i - 1])) continue;
        Member m = std::move(members[i]);
        std::size_t j = i;
        for (; j > 0 && by_key(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
        members[j] = std::move(m);
      }
    } else {
      // Stability matters here too: equal keys must stay in text order for the loop below to keep
      // the last one.
      std::stable_sort(members.begin(), members.end(), by_key);
    }
    std::size_t w = 0;
    for (std::size_t r = 0; r < members.size(); ++r) {
      // Drops a member when the next one has the same key. Keys b, a, b with values 1, 2, 3 sort
      // to a:2, b:1, b:3 and leave a:2, b:3.
      if (r + 1 < members.size() && members[r + 1].key == members[r].key) continue;
      if (w != r) members[w] = std::move(members[r]);
      ++w;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
  }

  // These three point into the caller's text, which must outlive the Parser; p_ stays between
  // begin_ and end_.
  const char* begin_;
  const char* p_;
  const char* end_;
  ParseOptions options_;
  int depth_ = kMaxDepth + 1;
  Error error_;
};

Expected<Value> parse(std::string_view text, ParseOptions options) { return Parser(text, options).run(); }

// Lines count from 1, and the column is the number of bytes since the last newline. An offset just
// after a newline therefore gives column 0 of the next line. Offsets beyond the text are clamped
// to its end.
Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Position{line, offset - line_start};
}

std::string Error::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// Scans backwards in text order, so a repeated key yields its last value, just as the sorted form
// does. The binary search is valid only while members_ stays sorted by key.
const Value* Object::find(std::string_view key) const {
  if (text_order_) {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
      if (it->key == key) return &it->value;
    return nullptr;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object&>(*this).find(key));
}

// Overwrites the value that find would return, or adds a member at the end or at its sorted place,
// depending on text_order_. Adding can move the other members, so earlier pointers and references
// into the object may stop being valid.
Value& Object::set(std::string key, Value value) {
  if (Value* v = find(key)) return *v = std::move(value);
  if (text_order_) return members_.emplace_back(Member{std::move(key), std::move(value)}).value;
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

}  // namespace lumora::json
