/*
 * Gathers the GStreamer version, the available encoders, the presence of three plugin elements and
 * the platform facts into one value; init() must succeed first, since element lookups need an
 * initialised GStreamer registry.
 */
#include "lumora/media/environment.hpp"

#include <gst/gst.h>

#include "lumora/media/element.hpp"
#include "lumora/media/init.hpp"

namespace lumora::media {

Result<Environment> environment() {
  if (auto started = init(); !started) return fail(started.error());
  Environment env;
  env.gstreamer_version = take_string(gst_version_string());
  env.encoders = encoder::list_available();
  env.has_webrtcbin = gst::factory_exists("webrtcbin");
  env.has_nice = gst::factory_exists("nicesrc");
  env.has_textoverlay = gst::factory_exists("textoverlay");
  env.platform = platform::detect_facts();
  return env;
}

}  // namespace lumora::media
