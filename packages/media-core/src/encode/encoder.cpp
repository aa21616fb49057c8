/*
 * Chooses an H.264 encoder, creates it with low-latency settings and changes its bitrate or asks
 * for a keyframe while it runs. The candidate table is in order of preference, so selection takes
 * the first factory that exists unless the requested one is present. build then maps the common
 * settings to the property names and units of the chosen element, and set_bitrate must follow the
 * same mapping. Numeric values are limited to the range the property declares before they are
 * written.
 */
#include "lumora/media/encoder.hpp"

#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/text.hpp"
#include "lumora/media/element.hpp"

namespace lumora::media {
namespace {

constexpr const char* kEncoderTarget = "lumora_media_core::encoder";

// `value` (never negative) limited to [min, max] of a property of integer type T.
template <class T>
T clamp_to(std::uint64_t value, T min, T max) {
  // With a negative maximum, the cast to unsigned below would become a huge number and the limit
  // would be lost.
  if constexpr (std::is_signed_v<T>) {
    if (max < 0) return max;
  }
  // Compared in 64 bits before narrowing, so a value such as 5000000000 for a 32-bit int ends at
  // 2147483647 instead of wrapping.
  if (value >= static_cast<std::uint64_t>(max)) return max;
  return std::max(static_cast<T>(value), min);
}

// `value` as the property's own integer type, limited to its declared range: GLib warns about (and
// ignores) out-of-range writes, which would leave the encoder at its old rate.
bool clamped_value(GParamSpec* spec, std::uint64_t value, Value& v) {
  v = Value(spec->value_type);
  GValue* out = v.get();
  // The type of the range's minimum and maximum selects T in clamp_to, so one lambda serves the
  // six integer kinds below.
  auto put = [&](auto* range, auto setter) { setter(out, clamp_to(value, range->minimum, range->maximum)); };
  if (G_IS_PARAM_SPEC_UINT(spec)) {
    put(G_PARAM_SPEC_UINT(spec), g_value_set_uint);
  } else if (G_IS_PARAM_SPEC_INT(spec)) {
    put(G_PARAM_SPEC_INT(spec), g_value_set_int);
  } else if (G_IS_PARAM_SPEC_UINT64(spec)) {
    put(G_PARAM_SPEC_UINT64(spec), g_value_set_uint64);
  } else if (G_IS_PARAM_SPEC_INT64(spec)) {
    put(G_PARAM_SPEC_INT64(spec), g_value_set_int64);
  } else if (G_IS_PARAM_SPEC_ULONG(spec)) {
    put(G_PARAM_SPEC_ULONG(spec), g_value_set_ulong);
  } else if (G_IS_PARAM_SPEC_LONG(spec)) {
    put(G_PARAM_SPEC_LONG(spec), g_value_set_long);
  } else {
    // Properties of other kinds, such as enums, booleans and strings, are refused; v is then
    // initialised to their type but holds no chosen value.
    return false;
  }
  return true;
}

void set_integer(GstElement* element, const char* property, std::uint64_t value) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  // A property that is missing or not an integer is left alone without an error.
  if (!spec) return;
  Value v;
  if (!clamped_value(spec, value, v)) return;
  g_object_set_property(G_OBJECT(element), property, v.get());
}

// The decimal text of `value`, limited to the range of the property when the element has one.
std::string decimal_in_range(GstElement* element, const char* property, std::uint64_t value) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  Value v;
  // Without a known integer range the number is passed on as it is, unlimited.
  if (!spec || !clamped_value(spec, value, v)) return std::to_string(value);
  return take_string(g_strdup_value_contents(v.get()));
}

void set_decimal_if_exists(GstElement* element, const char* property, std::uint64_t value) {
  gst::set_from_str_if_exists(element, property, decimal_in_range(element, property, value));
}

std::string x264_option_string() {
  // Turns off x264's extra keyframes at scene changes, which would cause bitrate peaks and break
  // the regular keyframe spacing.
  std::string options = "scenecut=0";
  auto extra = env_var("LUMORA_X264_OPTIONS");
  // A GObject string property expects valid UTF-8, so an extra that is not valid is ignored.
  if (!extra || !g_utf8_validate(extra->data(), static_cast<gssize>(extra->size()), nullptr)) return options;
  auto trimmed = trim_white_space(*extra);
  if (trimmed.empty()) return options;
  LUMORA_WARN(kEncoderTarget, "x264: дополнение из LUMORA_X264_OPTIONS", {"options", *extra});
  // x264 separates options with colons: an extra of "ref=1" gives "scenecut=0:ref=1".
  options += ':';
  options += trimmed;
  return options;
}

// openh264enc takes bits per second where the other encoders take kilobits: 5000 becomes 5000000.
// The product is formed in 64 bits and capped at the largest 32-bit value, which takes effect from
// 4294968 kbps.
constexpr std::uint64_t openh264_bits(std::uint32_t kbps) {
  return std::min<std::uint64_t>(std::uint64_t{kbps} * 1000, 4294967295u);
}

}  // namespace

namespace encoder {

// The rank is the position in kCandidates, lower being preferred. A name outside the table counts
// as software and gets the largest rank, so it sorts last.
EncoderInfo info(std::string_view name) {
  for (std::size_t rank = 0; rank < kCandidates.size(); ++rank) {
    if (kCandidates[rank].name == name) return {std::string(name), kCandidates[rank].hardware, rank};
  }
  return {std::string(name), false, std::numeric_limits<std::uint64_t>::max()};
}

Result<EncoderInfo> select_by_rank(std::optional<std::string_view> requested) {
  // A requested factory that exists wins over the ranking, even if the table does not list it. One
  // that is absent merely causes a warning, and the search goes on by rank.
  if (requested) {
    if (gst::factory_exists(*requested)) return info(*requested);
    LUMORA_WARN(kEncoderTarget, "запрошенный энкодер недоступен, выбираем по рангу", {"encoder", *requested});
  }
  for (const auto& candidate : kCandidates) {
    if (gst::factory_exists(candidate.name)) return info(candidate.name);
  }
  std::string names;
  for (const auto& candidate : kCandidates) {
    if (!names.empty()) names += ", ";
    names += fmt::format("\"{}\"", candidate.name);
  }
  return fail("ни один H.264-энкодер не найден: [{}]", names);
}

Result<EncoderInfo> select(std::optional<std::string_view> requested) {
  auto chosen = select_by_rank(requested);
  if (chosen && !chosen->hardware) {
    LUMORA_WARN(
        kEncoderTarget,
        "аппаратный энкодер не найден — программное кодирование (FR-023: ожидайте высокую нагрузку CPU)",
        {"encoder", chosen->name});
  }
  return chosen;
}

std::vector<EncoderInfo> list_available() {
  std::vector<EncoderInfo> found;
  for (const auto& candidate : kCandidates) {
    if (gst::factory_exists(candidate.name)) found.push_back(info(candidate.name));
  }
  return found;
}

Result<ElementRef> build(const EncoderInfo& info, const EncoderSettings& settings) {
  auto element = gst::make_with_properties(info.name, {});
  if (!element) return element;
  GstElement* e = element->get();
  // Keyframe distance in frames: 30 fps and 2 seconds give 60. Zero is raised to 1 because
  // encoders can read 0 as an automatic distance.
  std::uint64_t gop = std::uint64_t{settings.fps} * settings.keyframe_seconds;
  if (gop == 0) gop = 1;
  const std::string& name = info.name;

  if (name == "x264enc") {
    gst_util_set_object_arg(G_OBJECT(e), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(e), "speed-preset", "veryfast");
    set_integer(e, "bitrate", settings.bitrate_kbps);
    set_integer(e, "key-int-max", gop);
    // B-frames refer to later frames, so the encoder would have to hold frames back; the other
    // branches disable them too where they set such a property.
    set_integer(e, "bframes", 0);
    g_object_set(e, "sliced-threads", TRUE, nullptr);
    // Zero lets x264 choose the thread count; with sliced threads, the threads share one frame
    // instead of adding a frame of delay each.
    set_integer(e, "threads", 0);
    // The rate control buffer is given in milliseconds, here a quarter of a second, which bounds
    // how far a burst can exceed the bitrate.
    set_integer(e, "vbv-buf-capacity", 250);
    g_object_set(e, "byte-stream", TRUE, nullptr);
    g_object_set(e, "option-string", x264_option_string().c_str(), nullptr);
  } else if (name == "openh264enc") {
    set_integer(e, "bitrate", openh264_bits(settings.bitrate_kbps));
    set_integer(e, "gop-size", gop);
    gst_util_set_object_arg(G_OBJECT(e), "rate-control", "bitrate");
    gst_util_set_object_arg(G_OBJECT(e), "usage-type", "screen");
    gst_util_set_object_arg(G_OBJECT(e), "complexity", "low");
  } else if (name == "nvh264enc") {
    // The hardware branches set properties by text and just where the element has them, since
    // these differ between plugin versions.
    gst::set_from_str_if_exists(e, "preset", "low-latency-hq");
    gst::set_from_str_if_exists(e, "rc-mode", "cbr");
    gst::set_from_str_if_exists(e, "zerolatency", "true");
    set_decimal_if_exists(e, "bframes", 0);
    set_decimal_if_exists(e, "bitrate", settings.bitrate_kbps);
    set_decimal_if_exists(e, "gop-size", gop);
  } else if (name == "amfh264enc") {
    gst::set_from_str_if_exists(e, "usage", "ultra-low-latency");
    gst::set_from_str_if_exists(e, "rate-control", "cbr");
    set_decimal_if_exists(e, "bitrate", settings.bitrate_kbps);
    set_decimal_if_exists(e, "gop-size", gop);
  } else if (name == "qsvh264enc") {
    gst::set_from_str_if_exists(e, "rate-control", "cbr");
    set_decimal_if_exists(e, "bitrate", settings.bitrate_kbps);
    set_decimal_if_exists(e, "gop-size", gop);
    set_decimal_if_exists(e, "b-frames", 0);
    gst::set_from_str_if_exists(e, "low-latency", "true");
    // 7 is the fastest end of the Quick Sync scale from quality to speed.
    set_decimal_if_exists(e, "target-usage", 7);
  } else if (name == "vah264enc") {
    gst::set_from_str_if_exists(e, "rate-control", "cbr");
    set_decimal_if_exists(e, "bitrate", settings.bitrate_kbps);
    set_decimal_if_exists(e, "key-int-max", gop);
    set_decimal_if_exists(e, "b-frames", 0);
  } else if (name == "vtenc_h264_hw") {
    gst::set_from_str_if_exists(e, "realtime", "true");
    gst::set_from_str_if_exists(e, "allow-frame-reordering", "false");
    set_decimal_if_exists(e, "bitrate", settings.bitrate_kbps);
    set_decimal_if_exists(e, "max-keyframe-interval", gop);
  } else {
    // Each supported encoder needs its own branch above; a new entry in the candidate table cannot
    // be built until it gets one.
    return fail("неизвестный энкодер {}", name);
  }
  return element;
}

// Both formats are 4:2:0; NV12 interleaves the chroma samples, I420 keeps them in separate planes.
std::string_view raw_format(const EncoderInfo& info) { return info.hardware ? "NV12" : "I420"; }

Result<ElementRef> build_raw_filter(const EncoderInfo& info) {
  // The temporary string supplies the terminating zero that a string_view does not promise, and it
  // lives until the call has copied it.
  return gst::make_caps_filter(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                                   std::string(raw_format(info)).c_str(), nullptr));
}

// The units must match those in build: bits per second for openh264enc, kilobits for the rest.
void set_bitrate(GstElement* element, const EncoderInfo& info, std::uint32_t kbps) {
  if (info.name == "openh264enc") {
    set_integer(element, "bitrate", openh264_bits(kbps));
  } else if (info.name == "x264enc") {
    set_integer(element, "bitrate", kbps);
  } else {
    set_decimal_if_exists(element, "bitrate", kbps);
  }
}

void request_keyframe(GstElement* element) {
  // No running time is given, so the keyframe is due as soon as possible; TRUE asks for the stream
  // headers along with it.
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  // Sending takes ownership of the event even on failure, so it must not be released here.
  if (!gst_element_send_event(element, event)) {
    LUMORA_WARN(kEncoderTarget, "force-key-unit не принят",
                {"encoder", take_string(gst_object_get_name(GST_OBJECT(element)))});
  }
}

}  // namespace encoder
}  // namespace lumora::media
