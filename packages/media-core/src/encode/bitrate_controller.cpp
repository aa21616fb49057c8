/*
 * Adapts a bitrate to reported loss: 2% or more cuts it by 15%, five reports below 0.5% in a row
 * allow a rise, and anything between restarts that count.
 */
#include "lumora/media/bitrate_controller.hpp"

#include <algorithm>
#include <cmath>

namespace lumora::media {

BitrateController::BitrateController(std::uint32_t target_kbps)
    : ceiling_kbps_(std::max(target_kbps, kFloorKbps)), current_kbps_(ceiling_kbps_) {}

std::optional<std::uint32_t> BitrateController::on_loss(double loss_pct) {
  if (!std::isfinite(loss_pct)) return std::nullopt;
  std::uint32_t candidate;
  if (loss_pct >= 2.0) {
    clean_streak_ = 0;
    clean_since_cut_ = 0;
    pre_cut_kbps_ = current_kbps_;
    candidate = static_cast<std::uint32_t>(static_cast<double>(current_kbps_) * 0.85);
  } else if (loss_pct < 0.5) {
    ++clean_streak_;
    ++clean_since_cut_;
    if (clean_since_cut_ >= 60) pre_cut_kbps_.reset();
    if (clean_streak_ < 5) return std::nullopt;
    clean_streak_ = 0;
    // With a ceiling of 4000, a cut from 4000 gives 3400; five clean reports then allow min(3600,
    // 3400 + 200) = 3600. It holds there until 60 clean reports since the cut lift the 90% cap.
    std::uint32_t cap =
        pre_cut_kbps_ ? static_cast<std::uint32_t>(std::uint64_t{*pre_cut_kbps_} * 9 / 10) : ceiling_kbps_;
    candidate = std::max({cap, current_kbps_, kFloorKbps});
    candidate = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(candidate, std::uint64_t{current_kbps_} + ceiling_kbps_ / 20));
  } else {
    clean_streak_ = 0;
    return std::nullopt;
  }
  candidate = std::clamp(candidate, kFloorKbps, ceiling_kbps_);
  if (candidate == current_kbps_) return std::nullopt;
  current_kbps_ = candidate;
  return candidate;
}

}  // namespace lumora::media
