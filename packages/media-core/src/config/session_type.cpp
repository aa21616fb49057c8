/*
 * Judges from environment variables whether the session is Wayland; LUMORA_FORCE_X11 overrides
 * both signs of it.
 */
#include "lumora/media/session_type.hpp"

#include "lumora/core/env.hpp"

namespace lumora::media::capture {

bool is_wayland_session() {
  bool wayland = env_var("WAYLAND_DISPLAY").has_value() || env_var("XDG_SESSION_TYPE") == "wayland";
  return wayland && !env_var("LUMORA_FORCE_X11");
}

}  // namespace lumora::media::capture
