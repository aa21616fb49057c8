#include "registry.hpp"

namespace lumora::media::testing {

HiddenFactories::HiddenFactories(const std::vector<std::string>& names) {
  GstRegistry* registry = gst_registry_get();
  for (const auto& name : names) {
    GstPluginFeature* feature = gst_registry_lookup_feature(registry, name.c_str());
    if (!feature) continue;
    gst_registry_remove_feature(registry, feature);
    hidden_.push_back(feature);
  }
}

HiddenFactories::~HiddenFactories() {
  GstRegistry* registry = gst_registry_get();
  for (GstPluginFeature* feature : hidden_) {
    gst_registry_add_feature(registry, feature);
    gst_object_unref(feature);
  }
}

}  // namespace lumora::media::testing
