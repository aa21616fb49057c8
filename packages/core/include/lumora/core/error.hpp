#pragma once
// Errors are values. An `Error` is a chain of texts: the innermost cause first added, outer
// contexts pushed in front of it as the error travels up. It is displayed outer first, joined by
// ": ", e.g. "signaling: bind 0.0.0.0:8443: Address already in use".

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/core/expected.hpp"

namespace lumora {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <class... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Adds an outer context ("while doing X").
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The full text, outer first.
  std::string to_string() const;
  // The innermost cause alone.
  const std::string& root_cause() const;
  // The outermost message alone, without its causes (empty for an empty error).
  std::string outermost() const { return chain_.empty() ? std::string() : chain_.front(); }
  // Outer first.
  const std::vector<std::string>& chain() const { return chain_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // outer first
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

template <class T = void>
using Result = expected<T, Error>;

// `return fail("bad thing {}", x);`
template <class... Args>
unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }

// Wraps the error of `r`, if any, in an outer context.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace lumora

template <>
struct fmt::formatter<lumora::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumora::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
