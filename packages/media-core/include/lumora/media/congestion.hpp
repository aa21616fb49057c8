#pragma once
// The congestion-control plug-in set (the `rtpgccbwe` element), registered statically at media
// start-up.

#include <gst/gst.h>

namespace lumora::media {

// The plug-in set's init function: registers its element factories with `plugin`.
bool register_congestion_control_elements(GstPlugin* plugin);

}  // namespace lumora::media
