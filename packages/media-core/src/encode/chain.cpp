/*
 * Builds the element lists that turn raw video into H.264 and raw audio into Opus. The elements
 * are created in the order in which data is to flow through them and handed back unlinked in a
 * vector. Any element that cannot be made ends the build with its error. The video chain also
 * returns the chosen encoder, its description and the optional timecode overlay.
 */
#include <gst/gst.h>

#include <initializer_list>

#include "lumora/media/encode.hpp"
#include "lumora/media/gcc/rates.hpp"

namespace lumora::media::encode {
namespace {

// 100 ms: videorate does not fill gaps longer than this with repeated frames.
constexpr std::uint64_t kMaxDuplicationNs = 100'000'000;

// Frame rate is fixed in every case; width and height are constrained just when configured,
// otherwise the source size passes through.
Result<ElementRef> raw_caps_filter(const StreamConfig& config) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION,
                                      static_cast<gint>(config.fps), 1, nullptr);
  if (config.width) gst_caps_set_simple(caps, "width", G_TYPE_INT, static_cast<gint>(*config.width), nullptr);
  if (config.height)
    gst_caps_set_simple(caps, "height", G_TYPE_INT, static_cast<gint>(*config.height), nullptr);
  return gst::make_caps_filter(caps);
}

Result<ElementRef> h264_caps_filter() {
  return gst::make_caps_filter(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING,
                                                   "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr));
}

// Appends each result in order; the first failure ends it.
Result<> append(std::vector<ElementRef>& out, Result<ElementRef> element) {
  if (!element) return fail(std::move(element.error()));
  out.push_back(std::move(*element));
  return {};
}

}  // namespace

Result<VideoChain> build_video(const StreamConfig& config, std::uint32_t keyframe_seconds,
                               gst::Missing missing) {
  VideoChain chain;
  auto& e = chain.elements;
  if (auto r = append(e, gst::make("videoconvert", missing)); !r) return fail(std::move(r.error()));
  if (auto r =
          append(e, gst::make_with_properties("videorate", {{"max-duplication-time", kMaxDuplicationNs}}));
      !r)
    return fail(std::move(r.error()));
  if (auto r = append(e, gst::make("videoscale", missing)); !r) return fail(std::move(r.error()));
  if (auto r = append(e, raw_caps_filter(config)); !r) return fail(std::move(r.error()));
  // Placed after scaling and rate conversion, so the timecode is drawn on frames of the final size
  // and rate.
  if (config.timecode_overlay) {
    auto overlay = TimecodeOverlay::create();
    if (!overlay) return fail(std::move(overlay.error()));
    e.push_back(ElementRef::share(overlay->element()));
    chain.overlay.emplace(std::move(*overlay));
  }
  // A second conversion is needed because the filter before the encoder fixes the pixel format,
  // which the frames may not have yet.
  if (auto r = append(e, gst::make("videoconvert", missing)); !r) return fail(std::move(r.error()));

  auto info =
      encoder::select(config.encoder ? std::optional<std::string_view>(*config.encoder) : std::nullopt);
  if (!info) return fail(std::move(info.error()));
  chain.encoder_info = *info;
  // x264 encodes RGB input as 4:4:4, which browsers and TVs cannot decode: the encoder gets 4:2:0.
  if (auto r = append(e, encoder::build_raw_filter(*info)); !r) return fail(std::move(r.error()));
  auto encoder = encoder::build(*info, EncoderSettings{config.bitrate_kbps, config.fps, keyframe_seconds});
  if (!encoder) return fail(std::move(encoder.error()));
  // Copied before the move below empties the local reference; the chain thus refers to the encoder
  // both in its list and by name.
  chain.encoder = *encoder;
  e.push_back(std::move(*encoder));

  // An interval of -1 repeats SPS and PPS with every IDR frame, so a receiver that joins late can
  // start decoding at the next one.
  if (auto r = append(e, gst::make_with_properties("h264parse", {{"config-interval", std::int32_t{-1}}})); !r)
    return fail(std::move(r.error()));
  // Fixes the output to Annex B start codes with one whole access unit per buffer.
  if (auto r = append(e, h264_caps_filter()); !r) return fail(std::move(r.error()));
  return chain;
}

Result<std::vector<ElementRef>> build_opus(gst::Missing missing) {
  std::vector<ElementRef> e;
  if (auto r = append(e, gst::make("audioconvert", missing)); !r) return fail(std::move(r.error()));
  if (auto r = append(e, gst::make("audioresample", missing)); !r) return fail(std::move(r.error()));
  // The low-delay mode drops Opus's speech layer to shorten its look-ahead; each packet carries 20
  // ms of sound.
  if (auto r = append(e, gst::make_with_properties(
                             "opusenc", {{"bitrate", static_cast<std::int32_t>(gcc::kOpusBitrate.bps())},
                                         {"audio-type", gst::FromText{"restricted-lowdelay"}},
                                         {"frame-size", gst::FromText{"20"}}}));
      !r)
    return fail(std::move(r.error()));
  return e;
}

}  // namespace lumora::media::encode
