#pragma once
// The one encode chain both senders use: raw pictures become H.264 access units in byte-stream
// form, sound becomes Opus. The senders put their capture elements in front and their own tail
// (RTP and webrtcbin, or an appsink) behind.

#include <cstdint>
#include <optional>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/media/element.hpp"
#include "lumora/media/encoder.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/overlay.hpp"
#include "lumora/media/stream_config.hpp"

namespace lumora::media::encode {

struct VideoChain {
  // In link order: videoconvert, videorate (duplicates a frame for at most 100 ms), videoscale,
  // the raw caps (frame rate, and width and height when configured), the timecode overlay when it
  // is on, videoconvert, the 4:2:0 format the encoder is fed, the encoder, h264parse (parameter
  // sets before every key frame), the H.264 caps (byte-stream, one access unit per buffer).
  std::vector<ElementRef> elements;
  EncoderInfo encoder_info;
  ElementRef encoder;
  // Its per-frame hook lives as long as this is kept.
  std::optional<TimecodeOverlay> overlay;
};

// The video chain for `config` with a key frame at least every `keyframe_seconds`. Converters
// and the scaler that cannot be created are reported the `missing` way.
Result<VideoChain> build_video(const StreamConfig& config, std::uint32_t keyframe_seconds,
                               gst::Missing missing);

// audioconvert, audioresample and opusenc (128 kbit/s, restricted low delay, 20 ms frames).
Result<std::vector<ElementRef>> build_opus(gst::Missing missing);

}  // namespace lumora::media::encode
