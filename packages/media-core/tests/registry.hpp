#pragma once
// Takes element factories out of the GStreamer registry for the life of a test scope, so that a
// test can see how code behaves when a plug-in is not installed.

#include <gst/gst.h>

#include "lumora/media/gst.hpp"

#include <string>
#include <vector>

namespace lumora::media::testing {

class HiddenFactories {
 public:
  explicit HiddenFactories(const std::vector<std::string>& names);
  ~HiddenFactories();
  HiddenFactories(const HiddenFactories&) = delete;
  HiddenFactories& operator=(const HiddenFactories&) = delete;

 private:
  std::vector<Ref<GstPluginFeature>> hidden_;
};

}  // namespace lumora::media::testing
