#pragma once
// Text rules that every part of the program shares: what counts as white space around a value, how
// a duration reads in a message, and how a text is quoted.

#include <chrono>
#include <string>
#include <string_view>

namespace lumora {

// The Unicode White_Space property: \t \n \v \f \r, the blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Zero-width characters such as U+200B
// and U+FEFF are not white space.
bool is_white_space(char32_t code_point);

// `text` without white space at both ends (at its start, at its end). Bytes that are not
// well-formed UTF-8 are not white space: trimming stops at them.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// A duration as a user reads it: the number in its largest whole unit, a decimal fraction when it
// has one, and the unit's short name without a space: "5s", "1.5s", "300ms", "2.5µs", "7ns".
// Negative durations read as "0ns".
std::string duration_text(std::chrono::nanoseconds duration);

// `text` as a JSON string, quotes included, appended to `out`: `"`, `\` and U+0000..U+001F escaped
// (the short escapes where JSON has them, else \u00XX), every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace lumora
