#pragma once
// Burns the sender's wall-clock time (milliseconds since the Unix epoch) into every video frame,
// so that a receiver's picture shows how old it is.

#include <gst/gst.h>

#include <chrono>
#include <string>

#include "lumora/core/error.hpp"
#include "lumora/media/gst.hpp"

namespace lumora::media {

class TimecodeOverlay {
 public:
  // A `textoverlay` whose text is replaced by the current time as each frame reaches it. The
  // caller adds `element()` to its pipeline and links it.
  static Result<TimecodeOverlay> create();

  GstElement* element() const { return element_.get(); }

  // Whole milliseconds since the epoch, at least 13 digits; thirteen zeros before the epoch.
  static std::string time_text(std::chrono::system_clock::time_point now);

 private:
  explicit TimecodeOverlay(ElementRef element) : element_(std::move(element)) {}
  ElementRef element_;
};

}  // namespace lumora::media
