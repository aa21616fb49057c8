#include "lumora/media/ice.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "lumora/media/gst.hpp"
#include "lumora/media/init.hpp"

namespace lumora::media::ice {
namespace {

protocol::IceServer server(std::vector<std::string> urls, std::optional<std::string> username = std::nullopt,
                           std::optional<std::string> credential = std::nullopt) {
  return {std::move(urls), std::move(username), std::move(credential)};
}

TEST(IceTest, ToGst) {
  struct Case {
    std::string name;
    std::vector<protocol::IceServer> servers;
    GstIceServers expected;
  } cases[] = {
      {"no servers", {}, {}},
      {"the first server's first STUN URL wins",
       {server({"turn:t.example:3478", "stun:a.example:3478", "stun:b.example"}), server({"stun:c.example"})},
       {{}, "stun://a.example:3478"}},
      {"stun: and stun:// give the same URI, the rest kept as it is",
       {server({"stun://a.example:3478?transport=udp"})},
       {{}, "stun://a.example:3478?transport=udp"}},
      {"STUN and TURN forms of one host",
       {server({"stun:h.example:3478", "turn:h.example:3478"}, "u", "p")},
       {{"turn://u:p@h.example:3478"}, "stun://h.example:3478"}},
      {"TURN in server then URL order, turns kept, query kept",
       {server({"turns:a.example:5349?transport=tcp", "turn:///b.example:3478"}, "u1", "p1"),
        server({"turn:c.example"}, "u2", "p2")},
       {{"turns://u1:p1@a.example:5349?transport=tcp", "turn://u1:p1@b.example:3478",
         "turn://u2:p2@c.example"},
        std::nullopt}},
      {"TURN without credential or user name is skipped",
       {server({"turn:a.example"}, "u"), server({"turn:b.example"}, std::nullopt, "p")},
       {}},
      {"empty user name and credential are used as they are",
       {server({"turn:a.example"}, "", ""), server({"turn:b.example"}, "u", "")},
       {{"turn://:@a.example", "turn://u:@b.example"}, std::nullopt}},
      {"credentials are percent-encoded",
       {server({"turn:a.example"}, "us er:/@", "пароль")},
       {{"turn://us%20er%3A%2F%40:%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C@a.example"}, std::nullopt}},
      {"no colon, capitals and other schemes are skipped",
       {server({"stun.example.org", "STUN:a.example", "Turn:b.example", "http://c.example", ":d.example"},
               "u", "p")},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_gst(c.servers), c.expected) << c.name;
}

TEST(IceTest, PercentEncode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" :/@?#[]!$&'()*+,;=%", "%20%3A%2F%40%3F%23%5B%5D%21%24%26%27%28%29%2A%2B%2C%3B%3D%25"},
      {"é", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7f\xff", "%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(IceTest, WebrtcbinTakesTheConvertedUris) {
  ASSERT_TRUE(init());
  auto converted = to_gst({server(
      {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349?transport=tcp"},
      "user name@x", "p:a/s s")});
  ASSERT_EQ(converted.turn.size(), 2u);
  ASSERT_TRUE(converted.stun);
  const auto webrtc_ref = ElementRef::share(gst_element_factory_make("webrtcbin", nullptr));
  GstElement* webrtc = webrtc_ref.get();
  ASSERT_TRUE(webrtc);
  g_object_set(webrtc, "stun-server", converted.stun->c_str(), nullptr);
  GCharPtr stun;
  g_object_get(webrtc, "stun-server", stun.out(), nullptr);
  EXPECT_STREQ(stun.get(), "stun://127.0.0.1:3478");
  for (const auto& uri : converted.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
    EXPECT_TRUE(added) << uri;
  }
}

}  // namespace
}  // namespace lumora::media::ice
