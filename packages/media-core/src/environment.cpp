/*
 * Reports what the machine offers for streaming: GStreamer version, usable encoders, key elements
 * and platform facts. Initialisation comes first because the factory lookups need the GStreamer
 * registry.
 */
#include "lumora/media/environment.hpp"

#include <gst/gst.h>

#include "lumora/media/init.hpp"

namespace lumora::media {
namespace {

bool factory_exists(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  // The lookup returned a reference of its own, which has to be given back.
  gst_object_unref(f);
  return true;
}

}  // namespace

Result<Environment> environment() {
  if (auto started = init(); !started) return fail(started.error());
  Environment env;
  env.gstreamer_version = take_string(gst_version_string());
  env.encoders = encoder::list_available();
  env.has_webrtcbin = factory_exists("webrtcbin");
  env.has_nice = factory_exists("nicesrc");
  env.has_textoverlay = factory_exists("textoverlay");
  env.platform = platform::detect_facts();
  return env;
}

}  // namespace lumora::media
