#pragma once
// The owner of a GstHarness, for the tests that drive one element through it.

#include <gst/check/gstharness.h>

#include "lumora/media/gst.hpp"

namespace lumora::media::testing {

using HarnessPtr = Owned<GstHarness, gst_harness_teardown>;

}  // namespace lumora::media::testing
