#pragma once
// The loss-driven bitrate rule, used when congestion control does not drive the encoder.

#include <cstdint>
#include <optional>

#include "lumora/media/gcc/rates.hpp"

namespace lumora::media {

// Loss-driven bitrate: cuts by 15 % on heavy loss, climbs back slowly after runs of clean reports,
// and for a while after a cut stops short of the rate that caused it. Not thread-safe: its owner
// feeds it from one task.
class BitrateController {
 public:
  static constexpr auto kFloorKbps = static_cast<std::uint32_t>(gcc::kLossRuleFloor.kbps());

  explicit BitrateController(std::uint32_t target_kbps);

  // `loss_pct` is the receiver's loss in percent. Returns the new rate when it changes.
  std::optional<std::uint32_t> on_loss(double loss_pct);

  std::uint32_t ceiling_kbps() const { return ceiling_kbps_; }
  std::uint32_t current_kbps() const { return current_kbps_; }
  std::optional<std::uint32_t> pre_cut_kbps() const { return pre_cut_kbps_; }
  std::uint32_t clean_streak() const { return clean_streak_; }
  std::uint32_t clean_since_cut() const { return clean_since_cut_; }

 private:
  std::uint32_t ceiling_kbps_;
  std::uint32_t current_kbps_;
  std::optional<std::uint32_t> pre_cut_kbps_;
  std::uint32_t clean_streak_ = 0;
  std::uint32_t clean_since_cut_ = 0;
};

}  // namespace lumora::media
