#pragma once
// The media engine's one test of the desktop session type.

namespace lumora::media::capture {

// True when `WAYLAND_DISPLAY` is set (any value), or else `XDG_SESSION_TYPE` is exactly
// "wayland" — unless `LUMORA_FORCE_X11` is set (any value), which sends capture through XWayland.
bool is_wayland_session();

}  // namespace lumora::media::capture
