#include <gtest/gtest.h>

#include <chrono>

#include "gcc_peer.hpp"
#include "lumora/media/init.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::media::gcc::peer {
namespace {

using namespace std::chrono_literals;

TEST(GccInStream, WebrtcbinTakesTheElementAndTheEstimateFollowsTheLimit) {
  ASSERT_TRUE(init());
  lumora::testing::TempDir dir;
  const auto socket = dir.path() / "signaling";
  const int listen_fd = listen_unix(socket);
  ASSERT_GE(listen_fd, 0);
  ShapedLink link(LUMORA_GCC_RECEIVER, socket);
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link.set_rate_kbps(700));
  const auto fd = accept_one(listen_fd, 10s);
  ASSERT_TRUE(fd);

  Signaling signaling(*fd);
  Sender sender(SenderOptions{320, 240, 30, 200'000, 4'000'000, 2'000'000}, signaling);
  signaling.start([&](const std::string& line) { sender.on_signaling(line); });
  ASSERT_TRUE(sender.start());

  EXPECT_TRUE(lumora::testing::wait_until([&] { return sender.connection_state() == "connected"; }, 15s))
      << sender.connection_state();
  EXPECT_TRUE(sender.aux_sender_requested());
  EXPECT_TRUE(lumora::testing::wait_until([&] { return sender.feedback_events() > 0; }, 10s));

  // Far above the limit at first: the estimate has to come down to it, and the encoder with it.
  EXPECT_TRUE(lumora::testing::wait_until([&] { return sender.estimate() < 700'000; }, 15s))
      << sender.estimate();
  EXPECT_LT(sender.encoder_kbps(), 700u);

  ASSERT_TRUE(link.set_rate_kbps(3000));
  EXPECT_TRUE(lumora::testing::wait_until([&] { return sender.estimate() > 1'200'000; }, 30s))
      << sender.estimate();

  sender.stop();
  signaling.stop();
  ::close(listen_fd);
}

}  // namespace
}  // namespace lumora::media::gcc::peer
