#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "lumora/media/init.hpp"
#include "lumora/media/webrtc.hpp"
#include "lumora/testing/process.hpp"
#include "webrtc_peer.hpp"

namespace lumora::media::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(SenderLoopback, ConnectsToAWebrtcbinReceiverAndStreamsH264AndOpus) {
  ASSERT_TRUE(init());
  const StreamConfig config = test::small_config();
  auto built = Streamer::create(config);
  ASSERT_TRUE(built) << built.error();
  auto& [sender, events] = *built;

  test::Receiver receiver;
  ASSERT_TRUE(receiver.start());
  ASSERT_TRUE(sender->start());
  std::vector<std::string> states;
  const auto connected = [&] {
    const auto stats = sender->stats();
    return stats.connection_state == "connected" && receiver.video_frames() > 10 &&
           receiver.audio_frames() > 10;
  };
  // Under AddressSanitizer on a loaded machine, ICE, DTLS and the first frames take tens of seconds.
  const auto error = test::exchange(*sender, events, receiver, 45s, connected);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(connected()) << sender->stats().connection_state << " video " << receiver.video_frames()
                           << " audio " << receiver.audio_frames();
  auto encodings = receiver.encodings();
  std::sort(encodings.begin(), encodings.end());
  EXPECT_EQ(encodings, (std::vector<std::string>{"H264", "OPUS"}));
  EXPECT_TRUE(sender->uses_gcc());

  // A key-frame request of the receiver travels as RTCP to the sender's encoder. Like a browser,
  // the receiver asks again while none has arrived: RTCP feedback may go out early only once per
  // regular report interval, so a request that follows another one can wait for the next report,
  // and under a sanitizer on a loaded machine that can take seconds.
  const auto first = sender->stats();
  const auto arrived = [&] { return sender->stats().keyframes_requested > first.keyframes_requested; };
  bool requested = false;
  for (int attempt = 0; attempt < 15 && !requested; ++attempt) {
    receiver.request_keyframe();
    requested = lumora::testing::wait_until(arrived, 1s);
  }
  EXPECT_TRUE(requested);
  // The receiver's link makes the source negotiate its caps again. Under AddressSanitizer, which
  // unwinds the whole stack of every allocation, on a loaded machine that alone can hold the
  // video thread for seconds: the encoder's next frame is waited for, then its rate measured.
  EXPECT_TRUE(lumora::testing::wait_until(
      [&] { return sender->stats().frames_encoded > first.frames_encoded; }, 20s));
  sender->stats();  // the rate below is over the next second only
  std::this_thread::sleep_for(1s);
  const auto later = sender->stats();
  EXPECT_GT(later.frames_encoded, first.frames_encoded);
  EXPECT_GT(later.bytes_encoded, first.bytes_encoded);
  EXPECT_GT(later.fps, 5.0);
  EXPECT_EQ(later.encoder, "x264enc");
  EXPECT_FALSE(later.hardware_encoder);

  sender->set_bitrate_kbps(600);
  sender->request_keyframe();
  sender->stop();
  sender->stop();
  GstState state{};
  gst_element_get_state(sender->pipeline(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
}

}  // namespace
}  // namespace lumora::media::webrtc
