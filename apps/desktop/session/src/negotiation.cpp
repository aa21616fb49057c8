/*
 * Settles the transport and frame rate by fixed rules, without keeping any state.
 */
#include "negotiation.hpp"

#include <algorithm>

namespace lumora::session {

std::optional<protocol::Transport> choose_transport(std::span<const protocol::Transport> offered) {
  // The order of this list decides, not the order in which the receiver offers them.
  for (auto preferred : {protocol::Transport::webrtc, protocol::Transport::es_stream})
    if (std::ranges::find(offered, preferred) != offered.end()) return preferred;
  return std::nullopt;
}

std::optional<std::uint32_t> lowered_fps(std::uint32_t configured,
                                         std::optional<std::uint64_t> receiver_max_fps) {
  if (!receiver_max_fps) return std::nullopt;
  std::uint32_t receiver = saturate_u32(*receiver_max_fps);
  // With 60 configured, 30 gives 30, while 0, 60 and 120 give none.
  if (receiver == 0 || receiver >= configured) return std::nullopt;
  return receiver;
}

}  // namespace lumora::session
