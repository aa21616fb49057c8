/*
 * Registers no elements: the plugin argument is ignored and success returned.
 */
#include "lumora/media/congestion.hpp"

namespace lumora::media {

bool register_congestion_control_elements(GstPlugin*) { return true; }

}  // namespace lumora::media
