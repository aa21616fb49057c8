// The SSAP client's texts and payloads that need no TV: error texts, the handshake
// payload, client-key masking, reading the input list.

#include <gtest/gtest.h>

#include "lumora/lg_ssap/ssap.hpp"

namespace lumora::lg_ssap {
namespace {

using namespace std::chrono_literals;

// Checks three renderings of each error kind against fixed strings, so rewording a message or
// changing a debug form fails here.
TEST(SsapError, TextsAndDebugForms) {
  struct Case {
    SsapError error;
    std::string_view message;
    std::string_view debug;
  };
  // `tv` puts a Russian prefix before its detail, while `transport` and `json` pass theirs through
  // bare; only the debug form tells those two apart. Durations stay in seconds: 60s prints as
  // "60s", not as a minute.
  const Case cases[] = {
      {SsapError::tv("returnValue:false"), "телевизор ответил ошибкой: returnValue:false",
       R"(Tv("returnValue:false"))"},
      {SsapError::pairing_rejected(), "сопряжение отклонено на телевизоре", "PairingRejected"},
      {SsapError::timeout(5s), "нет ответа за 5s", "Timeout(5s)"},
      {SsapError::timeout(60s), "нет ответа за 60s", "Timeout(60s)"},
      {SsapError::closed(), "соединение закрыто телевизором", "Closed"},
      {SsapError::transport("Connection refused"), "Connection refused",
       R"(Transport("Connection refused"))"},
      {SsapError::json("expected value at line 1 column 1"), "expected value at line 1 column 1",
       R"(Json("expected value at line 1 column 1"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Converting to the general error must add no prefix or context to the message.
    EXPECT_EQ(c.error.to_error().to_string(), c.message);
  }
}

TEST(HandshakePayload, ManifestWithTheTwentyOnePermissions) {
  // The comparison is on the serialised text, so key order, the order of the permissions and the
  // number type of `manifestVersion` all count, not just the content.
  EXPECT_EQ(
      json::to_string(handshake_payload()),
      R"({"forcePairing":false,"manifest":{"appVersion":"1.1","manifestVersion":1,"permissions":[)"
      R"("LAUNCH","LAUNCH_WEBAPP","APP_TO_APP","CLOSE","CONTROL_AUDIO","CONTROL_DISPLAY",)"
      R"("CONTROL_INPUT_JOYSTICK","CONTROL_INPUT_MEDIA_PLAYBACK","CONTROL_INPUT_TEXT","CONTROL_INPUT_TV",)"
      R"("CONTROL_MOUSE_AND_KEYBOARD","CONTROL_POWER","READ_APP_STATUS","READ_CURRENT_CHANNEL",)"
      R"("READ_INPUT_DEVICE_LIST","READ_INSTALLED_APPS","READ_NETWORK_STATE","READ_POWER_STATE",)"
      R"("READ_RUNNING_APPS","READ_TV_CHANNEL_LIST","WRITE_NOTIFICATION_TOAST"]},"pairingType":"PROMPT"})");
}

TEST(MaskClientKey, NoKeySurvivesAtAnyDepthOrInBrokenJson) {
  struct Case {
    std::string_view text;
    std::string_view masked;
  };
  const Case cases[] = {
      {R"({"id":"1","type":"request"})", R"({"id":"1","type":"request"})"},
      {R"({"type":"registered","payload":{"client-key":"SECRET"}})",
       R"({"payload":{"client-key":"***"},"type":"registered"})"},
      {R"([{"a":[{"client-key":"SECRET"}]}])", R"([{"a":[{"client-key":"***"}]}])"},
      {R"({"client\u002dkey":"SECRET"})", R"({"client-key":"***"})"},
      {R"({"client-key":"SECRET","client-key":"SECRET2"})", R"({"client-key":"***"})"},
      // Not JSON: the textual search.
      {R"({"client-key" : "SE\"CRET", "x": 1)", R"({"client-key" : "***", "x": 1)"},
      {R"(garbage "client-key":"SECRET)", R"(garbage "client-key":"***)"},
      {R"({"client-key": 5)", R"({"client-key": 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_client_key_text(c.text), c.masked) << c.text;

  // The 200 brackets are never closed, so this is not valid JSON whatever nesting depth the parser
  // allows; the key must still be masked.
  std::string deep(200, '[');
  deep += R"({"client-key":"SECRET"})";
  // Looks only for the secret, leaving the exact form of the masked text open.
  EXPECT_EQ(mask_client_key_text(deep).find("SECRET"), std::string::npos);
}

TEST(ExternalInput, ReadsObjectsAndArraysWithOptionalTail) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // `id` is required and must be a string. `label` may be missing but not null, an unknown key
  // such as "icon" is skipped, and the array form is read by position.
  const Case cases[] = {
      {R"([{"id":"HDMI_1","label":"HDMI 1","connected":true,"icon":"x"}])", true},
      {R"([{"id":"HDMI_1"}])", true},
      {R"([["HDMI_1","HDMI 1"]])", true},
      {R"([{"label":"HDMI 1"}])", false},
      {R"([{"id":"HDMI_1","label":null}])", false},
      {R"([{"id":1}])", false},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.text);
    // Must hold before `*parsed` is read; a failure ends the whole test, not just this case.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::decode<std::vector<ExternalInput>>(*parsed).has_value(), c.ok) << c.text;
  }
  auto one = json::decode<std::vector<ExternalInput>>(*json::parse(R"([["HDMI_2"]])"));
  ASSERT_TRUE(one);
  // Fields missing from the tail take their defaults: an empty label and not connected.
  EXPECT_EQ(one->at(0), (ExternalInput{"HDMI_2", "", false}));
}

}  // namespace
}  // namespace lumora::lg_ssap
