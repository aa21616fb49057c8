/*
 * Pins the JSON reader and writer byte by byte: which texts are refused and at which position, how
 * numbers are sorted into kinds, how objects treat repeated names, and how strings and doubles are
 * written. Most tests run a table of inputs through parse or to_string and compare exact texts.
 * Several go through both directions, since a written value has to read back with the same kind
 * and content.
 */
#include "lumora/protocol/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace lumora::json {
namespace {

// Returns a fixed word for accepted text, so a row that wrongly parses fails with a readable
// difference instead of reading an error that does not exist.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "parsed";
  return v.error().to_string();
}

TEST(JsonReader, SyntaxFaultsNameTheFaultAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n  }", "expected value at line 2 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-2e308", "number out of range at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{\"a\":1}\n\nx", "trailing characters at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// `depth` arrays, or objects with the one member "a", nested in one another.
std::string nested(int depth, char open, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : "[";
  if (open == '{') s += "1";
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

// 127 levels are accepted and the 128th is refused at its opening bracket. For arrays that is byte
// 128. For objects each level adds the five bytes {"a": so the 128th brace is byte 127 * 5 + 1 =
// 636, the same as 128 * 5 - 4.
TEST(JsonReader, NestingStopsAt128Levels) {
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    EXPECT_TRUE(parse(nested(127, open, close))) << open;
    auto deep = parse(nested(128, open, close));
    ASSERT_FALSE(deep) << open;
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    EXPECT_EQ(deep.error().position->column, open == '[' ? 128u : 128u * 5 - 4);
  }
  // Depth counts levels on the way down, not siblings.
  std::string wide = "[";
  for (int i = 0; i < 300; ++i) wide += (i ? ",[[]]" : "[[]]");
  // 300 siblings stay three levels deep. A counter that was not lowered on leaving an array would
  // pass the limit here.
  EXPECT_TRUE(parse(wide + "]"));
  // The limit applies inside members that a reader would ignore later.
  EXPECT_FALSE(parse("{\"type\":\"pause\",\"x\":" + nested(127, '[', ']') + "}"));
  // The enclosing object uses one level, so 126 nested arrays reach 127 and pass, while 127 reach
  // 128 and fail.
  EXPECT_TRUE(parse("{\"type\":\"pause\",\"x\":" + nested(126, '[', ']') + "}"));
}

// A non-negative integer is uint up to 2^64 - 1 and a negative one is sint down to -2^63; one step
// beyond either limit becomes real. A fraction or exponent makes the number real even when its
// value is whole. -0 is real as well, because an integer could not keep its sign.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  const Case cases[] = {
      {"0", Kind::uint},
      {"5", Kind::uint},
      {"18446744073709551615", Kind::uint},
      {"18446744073709551616", Kind::real},
      {"-1", Kind::sint},
      {"-9223372036854775808", Kind::sint},
      {"-9223372036854775809", Kind::real},
      {"-0", Kind::real},
      {"5.0", Kind::real},
      {"5e0", Kind::real},
      {"5E+0", Kind::real},
      {"1e-400", Kind::real},
      {"123456789012345678901234567890", Kind::real},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(*parse("18446744073709551615")->as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*parse("-9223372036854775808")->as_sint(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*parse("18446744073709551616")->as_real(), 18446744073709551616.0);
  EXPECT_EQ(*parse("-9223372036854775809")->as_real(), -9223372036854775809.0);
  // Underflow gives zero, while overflow such as 1e400 is an error.
  EXPECT_EQ(*parse("1e-400")->as_real(), 0.0);
  EXPECT_TRUE(std::signbit(*parse("-0")->as_real()));
  EXPECT_EQ(*parse("0.1")->as_real(), 0.1);
  EXPECT_EQ(*parse("2.2250738585072014e-308")->as_real(), 2.2250738585072014e-308);
}

TEST(JsonReader, DoublesAreCorrectlyRounded) {
  // Decimal texts of every length and scale, each compared with the standard library's
  // correctly rounded conversion.
  std::mt19937_64 rng(7);
  // The seed is fixed, so a failure repeats. Each text has a decimal point, which makes it real
  // and lets as_real be dereferenced below. The digits after the point number 1 to 20 and the
  // exponent, added to about a third of the texts, runs from -30 to 29.
  for (int i = 0; i < 20000; ++i) {
    std::string text = (rng() & 1) ? "-" : "";
    text += std::to_string(rng() % 1000000000);
    text += '.';
    const int frac = 1 + static_cast<int>(rng() % 20);
    for (int k = 0; k < frac; ++k) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(*v->as_real(), expected) << text;
  }
}

// By default the last of the repeated names wins, so ts is 4, and members are ordered by the bytes
// of their names: B is 0x42, a is 0x61, and é starts with 0xC3 and comes last.
TEST(JsonReader, ObjectsHoldEachNameOnceInByteOrder) {
  auto v = parse(R"({"ts":1,"b":2,"a":3,"ts":4,"B":5,"é":6})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"B":5,"a":3,"b":2,"ts":4,"é":6})");
  EXPECT_EQ(*v->as_object()->find("ts")->as_uint(), 4u);
  EXPECT_EQ(v->as_object()->find("c"), nullptr);

  // With keep_duplicates both b members stay, in the order of the text, and find returns the later
  // one, so a lookup gives the same answer in both modes.
  auto kept = parse(R"({"b":1,"a":2,"b":3})", {.keep_duplicates = true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(to_string(*kept), R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(*kept->as_object()->find("b")->as_uint(), 3u);
}

// The surrogate pair d83d de00 has to join into one character and give the same bytes as the emoji
// written directly. The last element checks that an escaped zero becomes a real byte of length one
// and does not end the string.
TEST(JsonReader, StringsDecodeEscapesAndUtf8) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中😀", "\u0000"])");
  ASSERT_TRUE(v) << v.error().to_string();
  const Array& a = *v->as_array();
  EXPECT_EQ(*a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a[1].as_string(), "é中😀");
  EXPECT_EQ(*a[2].as_string(), "é中😀");
  EXPECT_EQ(*a[3].as_string(), std::string(1, '\0'));
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  EXPECT_EQ(
      to_string(Value(all_controls)),
      R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")");
  // The slash, the byte 0x7f and the non-ASCII letter pass through unchanged; the quote and the
  // backslash gain a backslash.
  EXPECT_EQ(to_string(Value("a\"b\\c/d\x7f"
                            "é")),
            "\"a\\\"b\\\\c/d\x7f"
            "é\"");
}

// Whole doubles keep a fraction or an exponent in the text, since 2.0 written as 2 would read back
// as uint. NaN and the infinities have no JSON form and become null, so they do not survive a
// round trip.
TEST(JsonWriter, DoublesReadBackAsTheSameDouble) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {{1.0, "1.0"},     {-0.0, "-0.0"},     {1.5, "1.5"},       {0.1, "0.1"},
                        {1e100, "1e100"}, {1.5e-7, "1.5e-7"}, {1e21, "1e21"},     {123456.0, "123456.0"},
                        {NAN, "null"},    {INFINITY, "null"}, {-INFINITY, "null"}};
  for (const auto& c : cases) EXPECT_EQ(to_string(Value(c.value)), c.text) << c.value;
  for (double d : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 2.0, 1e16, 123456789.125, -2.5e-300}) {
    auto back = parse(to_string(Value(d)));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->kind(), Kind::real) << d;
    EXPECT_EQ(*back->as_real(), d);
  }
}

// This form is used for numbers inside error texts. Large values show the shortest digits that
// identify the double, filled up with zeros, so 2^64 appears as 18446744073709552000.0 and not
// with its exact digits.
TEST(JsonWriter, PlainDoublesNameNumbersWithoutExponent) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {{1.5, "1.5"},
                        {-0.0, "-0.0"},
                        {1e3, "1000.0"},
                        {1.5e-7, "0.00000015"},
                        {0.1, "0.1"},
                        {-2.25, "-2.25"},
                        {18446744073709551616.0, "18446744073709552000.0"},
                        {123.456, "123.456"}};
  for (const auto& c : cases) EXPECT_EQ(plain_double(c.value), c.text) << c.value;
}

// The member names are already in byte order; otherwise the written text would differ from the
// input. The whitespace around it is dropped.
TEST(JsonWriter, CompactRoundTrip) {
  const std::string_view text = R"({"a":[1,-2,3.5,true,false,null,{},[]],"b":{"c":"d"}})";
  auto v = parse(std::string(" \t\r\n") + std::string(text) + "\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), text);
  EXPECT_EQ(*parse(to_string(*v)), *v);
}

TEST(JsonError, PositionsCountLinesAndBytes) {
  EXPECT_EQ(position_of("ab\ncd", 0), (Position{1, 0}));
  EXPECT_EQ(position_of("ab\ncd", 2), (Position{1, 2}));
  EXPECT_EQ(position_of("ab\ncd", 3), (Position{2, 0}));
  EXPECT_EQ(position_of("ab\ncd", 5), (Position{2, 2}));
  EXPECT_EQ((Error{"x", std::nullopt}).to_string(), "x");
}

}  // namespace
}  // namespace lumora::json
