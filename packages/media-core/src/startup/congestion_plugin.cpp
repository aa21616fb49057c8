/*
 * Registers the congestion control element with the given plug-in by delegating to the gcc module.
 */
#include "lumora/media/congestion.hpp"
#include "lumora/media/gcc/element.hpp"

namespace lumora::media {

bool register_congestion_control_elements(GstPlugin* plugin) { return gcc::register_element(plugin); }

}  // namespace lumora::media
