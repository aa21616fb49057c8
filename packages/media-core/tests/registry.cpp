#include "registry.hpp"

namespace lumora::media::testing {

HiddenFactories::HiddenFactories(const std::vector<std::string>& names) {
  GstRegistry* registry = gst_registry_get();
  for (const auto& name : names) {
    auto found = Ref<GstPluginFeature>::adopt(gst_registry_lookup_feature(registry, name.c_str()));
    if (!found) continue;
    // Loading a plug-in registers all its features again (videoconvert and videoscale share one):
    // load it first, so that a later load of a sibling cannot bring the hidden one back.
    auto feature = Ref<GstPluginFeature>::adopt(gst_plugin_feature_load(found.get()));
    if (!feature) feature = found;
    gst_registry_remove_feature(registry, feature.get());
    hidden_.push_back(std::move(feature));
  }
}

HiddenFactories::~HiddenFactories() {
  GstRegistry* registry = gst_registry_get();
  for (auto& feature : hidden_) gst_registry_add_feature(registry, feature.get());
}

}  // namespace lumora::media::testing
