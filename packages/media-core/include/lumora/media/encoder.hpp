#pragma once
// H.264 encoder choice, creation with low-latency settings, bitrate changes and key-frame requests,
// plus the loss-driven bitrate rule used when congestion control does not drive the encoder.

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/media/bitrate_controller.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/protocol/record.hpp"

namespace lumora::media {

struct EncoderInfo {
  std::string name;  // element factory name
  bool hardware = false;
  std::uint64_t rank = std::numeric_limits<std::uint64_t>::max();  // place in the candidate list

  friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;
};

// {"name":"x264enc","hardware":false,"rank":5}
constexpr auto describe(json::Tag<EncoderInfo>) {
  using R = EncoderInfo;
  return json::record<R>("EncoderInfo", json::field("name", &R::name), json::field("hardware", &R::hardware),
                         json::field("rank", &R::rank));
}

struct EncoderSettings {
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t keyframe_seconds = 0;
};

namespace encoder {

struct Candidate {
  std::string_view name;
  bool hardware;
};

// Order of preference: hardware first, software last.
inline constexpr std::array<Candidate, 7> kCandidates{{
    {"nvh264enc", true},
    {"amfh264enc", true},
    {"qsvh264enc", true},
    {"vtenc_h264_hw", true},
    {"vah264enc", true},
    {"x264enc", false},
    {"openh264enc", false},
}};

// The requested encoder when its factory exists, else the best existing candidate; warns when the
// result encodes in software.
Result<EncoderInfo> select(std::optional<std::string_view> requested);
// `select` without the software-encoding warning.
Result<EncoderInfo> select_by_rank(std::optional<std::string_view> requested);
// Pure: looks nothing up in the registry.
EncoderInfo info(std::string_view name);
// Every candidate whose factory exists, in rank order.
std::vector<EncoderInfo> list_available();

// The encoder element with its low-latency settings, not yet in any pipeline.
Result<ElementRef> build(const EncoderInfo& info, const EncoderSettings& settings);

// The raw format the encoder is fed: 4:2:0 so that browsers and TVs can decode the stream (x264
// would pick a 4:4:4 profile for RGB input). NV12 for hardware encoders, whose native format it
// is, I420 otherwise.
std::string_view raw_format(const EncoderInfo& info);
// A caps filter fixing `raw_format`; it sits between the last `videoconvert` and the encoder.
Result<ElementRef> build_raw_filter(const EncoderInfo& info);

// Both are safe from any thread and report nothing; numeric values are clamped to the range of
// the element's property.
void set_bitrate(GstElement* element, const EncoderInfo& info, std::uint32_t kbps);
void request_keyframe(GstElement* element);

}  // namespace encoder
}  // namespace lumora::media
