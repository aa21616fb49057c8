#pragma once
// Element creation with the error text that callers pass on unchanged (GStreamer itself gives no
// reason when a factory is missing).

#include <gst/gst.h>

#include <string>
#include <string_view>

#include "lumora/core/error.hpp"
#include "lumora/media/gst.hpp"

namespace lumora::media::detail {

inline Result<ElementRef> create_element(std::string_view factory) {
  std::string name(factory);
  auto element = ElementRef::share(gst_element_factory_make(name.c_str(), nullptr));
  if (!element) return fail("Failed to create element from factory name '{}'", name);
  return element;
}

}  // namespace lumora::media::detail
