#pragma once
// What the media framework offers on this machine: its version, the H.264 encoders found, three
// key elements and the platform facts. Starts the framework when it is not yet started.

#include <string>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/media/encoder.hpp"
#include "lumora/media/platform.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::media {

struct Environment {
  std::string gstreamer_version;
  std::vector<EncoderInfo> encoders;  // in candidate order
  bool has_webrtcbin = false;
  bool has_nice = false;
  bool has_textoverlay = false;
  std::string os = "linux";
  platform::PlatformFacts platform;
};

constexpr auto describe(json::Tag<Environment>) {
  using R = Environment;
  return json::record<R>(
      "Environment", json::field("gstreamer_version", &R::gstreamer_version),
      json::field("encoders", &R::encoders), json::field("has_webrtcbin", &R::has_webrtcbin),
      json::field("has_nice", &R::has_nice), json::field("has_textoverlay", &R::has_textoverlay),
      json::field("os", &R::os), json::field("platform", &R::platform));
}

// Fails only with the media start-up's error ("gstreamer init: …"), now and on every later call.
Result<Environment> environment();

}  // namespace lumora::media
