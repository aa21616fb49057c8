#pragma once
// Stand-ins for the hardware H.264 encoders, which cannot run on a machine without their GPUs: tiny
// elements registered under the real factory names with the properties (names, types, ranges,
// enumeration nicks) that the real ones have. They encode nothing; tests read back what was set.

#include <gst/gst.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "registry.hpp"

namespace lumora::media::testing {

// Registers the fakes once per process (idempotent).
void register_fake_encoders();

// A property's value as text: enumeration nick, "true"/"false" or decimal digits.
std::string property_text(GstElement* element, const char* property);

// While alive, of the encoder candidates only `present` have an element factory in the registry;
// the others are taken out and put back at the end.
class OnlyFactories {
 public:
  explicit OnlyFactories(std::initializer_list<std::string_view> present);

 private:
  HiddenFactories hidden_;
};

}  // namespace lumora::media::testing
