#include "lumora/signaling/config.hpp"

#include <gtest/gtest.h>

namespace lumora::signaling {
namespace {

// The session overrides only bind, static_dir and tls; everything else must stay as here.
TEST(Config, Defaults) {
  Config c;
  EXPECT_EQ(c.bind.address().to_string(), "127.0.0.1");
  EXPECT_EQ(c.bind.port(), 0);
  EXPECT_FALSE(c.tls);
  EXPECT_FALSE(c.jwt_secret);
  EXPECT_EQ(c.token_ttl.count(), 2'592'000);
  EXPECT_FALSE(c.static_dir);
  EXPECT_TRUE(c.ice.stun_urls.empty());
  EXPECT_FALSE(c.ice.turn);
  EXPECT_FALSE(c.ice.sfu);
  EXPECT_FALSE(c.ice.es_relay);
  EXPECT_EQ(c.ice.policy, protocol::IceTransportPolicy::all);
  EXPECT_FALSE(c.ice.force_sfu);
  EXPECT_EQ(c.room_code_len, 6u);
  EXPECT_EQ(c.max_peers_per_room, 8u);
  EXPECT_EQ(c.max_pair_failures, 5u);
}

}  // namespace
}  // namespace lumora::signaling
