/*
 * Joins the chain's parts with ": "; the last part is the root cause, an empty string without any.
 */
#include "lumora/core/error.hpp"

namespace lumora {

std::string Error::to_string() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

const std::string& Error::root_cause() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.back();
}

}  // namespace lumora
