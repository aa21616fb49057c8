/*
 * Checks the report that environment() builds about the GStreamer installation, and the JSON made
 * from it. The first test takes its expectations from the registry of the running machine, so they
 * change with the installed plugins. The second registers fake encoders and limits which factories
 * can be found, so it can state exact results.
 */
#include "lumora/media/environment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_encoders.hpp"
#include "lumora/media/init.hpp"
#include "registry.hpp"

namespace lumora::media {
namespace {

std::vector<std::string> names(const std::vector<EncoderInfo>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

// The find call returns an owned reference or null; adopting it releases that reference as soon as
// the test for null is done.
bool installed(const char* factory) {
  return static_cast<bool>(Ref<GstElementFactory>::adopt(gst_element_factory_find(factory)));
}

// Whatever this machine has installed: the report agrees with the registry, in candidate order,
// and its JSON has the fixed key order.
TEST(MediaEnvironment, ReportsWhatThisMachineHas) {
  auto env = environment();
  ASSERT_TRUE(env) << env.error();
  EXPECT_TRUE(env->gstreamer_version.starts_with("GStreamer 1.")) << env->gstreamer_version;
  std::vector<std::string> expected;
  std::string encoders_json;
  // The rank is the index in kCandidates, not the place among the installed ones: with only
  // candidates 0 and 2 present the JSON says 0 and 2.
  for (std::size_t rank = 0; rank < encoder::kCandidates.size(); ++rank) {
    const auto& c = encoder::kCandidates[rank];
    if (!installed(std::string(c.name).c_str())) continue;
    expected.emplace_back(c.name);
    encoders_json += fmt::format(R"({}{{"name":"{}","hardware":{},"rank":{}}})",
                                 encoders_json.empty() ? "" : ",", c.name, c.hardware, rank);
  }
  EXPECT_EQ(names(env->encoders), expected);
  EXPECT_EQ(env->has_webrtcbin, installed("webrtcbin"));
  EXPECT_EQ(env->has_nice, installed("nicesrc"));
  EXPECT_EQ(env->has_textoverlay, installed("textoverlay"));
  auto text = json::to_json(*env);
  EXPECT_TRUE(text.starts_with("{\"gstreamer_version\":\"GStreamer 1.")) << text;
  // This fragment starts right after the version string and ends inside "platform", so it pins the
  // key order between them without fixing the machine's own values.
  const auto flags = fmt::format(
      R"(,"encoders":[{}],"has_webrtcbin":{},"has_nice":{},"has_textoverlay":{},"os":"linux","platform":{{"os":"linux",)",
      encoders_json, env->has_webrtcbin, env->has_nice, env->has_textoverlay);
  EXPECT_NE(text.find(flags), std::string::npos) << text << "\nwithout " << flags;
}

TEST(MediaEnvironment, FollowsTheCandidateOrderAndMissingElements) {
  ASSERT_TRUE(init());
  testing::register_fake_encoders();
  {
    // Listed in the reverse of the expected order, so a match shows that the result does not
    // follow this list.
    testing::OnlyFactories only({"openh264enc", "vah264enc", "nvh264enc"});
    testing::HiddenFactories no_nice({"nicesrc"});
    auto env = environment();
    ASSERT_TRUE(env);
    EXPECT_EQ(names(env->encoders), (std::vector<std::string>{"nvh264enc", "vah264enc", "openh264enc"}));
    EXPECT_TRUE(env->encoders[0].hardware);
    EXPECT_FALSE(env->has_nice);
  }
  {
    testing::OnlyFactories none({});
    auto env = environment();
    ASSERT_TRUE(env);
    EXPECT_TRUE(env->encoders.empty());
    EXPECT_NE(json::to_json(*env).find(R"("encoders":[])"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumora::media
