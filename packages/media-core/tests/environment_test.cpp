#include "lumora/media/environment.hpp"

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

TEST(MediaEnvironment, ReportsThisMachine) {
  auto env = environment();
  ASSERT_TRUE(env) << env.error();
  EXPECT_TRUE(env->gstreamer_version.starts_with("GStreamer 1.")) << env->gstreamer_version;
  EXPECT_EQ(names(env->encoders), (std::vector<std::string>{"x264enc", "openh264enc"}));
  EXPECT_TRUE(env->has_webrtcbin);
  EXPECT_TRUE(env->has_nice);
  EXPECT_TRUE(env->has_textoverlay);
  auto text = json::to_json(*env);
  EXPECT_TRUE(text.starts_with("{\"gstreamer_version\":\"GStreamer 1.")) << text;
  EXPECT_NE(
      text.find(
          R"(,"encoders":[{"name":"x264enc","hardware":false,"rank":5},{"name":"openh264enc","hardware":false,"rank":6}],"has_webrtcbin":true,"has_nice":true,"has_textoverlay":true,"os":"linux","platform":{"os":"linux",)"),
      std::string::npos)
      << text;
}

TEST(MediaEnvironment, FollowsTheCandidateOrderAndMissingElements) {
  ASSERT_TRUE(init());
  testing::register_fake_encoders();
  {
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
