#pragma once
// The screen-cast portal's restore tokens: one for screen capture, one for window capture, each in
// a small file of the user's state folder, so that the next session can skip the portal's question.
//
//   $XDG_STATE_HOME/lumora/portal-restore-token          (screen)
//   $XDG_STATE_HOME/lumora/portal-restore-token-window   (window)
//
// `XDG_STATE_HOME` counts only when it is an absolute path; otherwise `$HOME/.local/state` (an empty
// HOME counts as unset). Without either there is no path and every operation does nothing. Nothing
// here fails: a problem yields no token, and only a failed save is logged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::session::portal_token {

// The file for window capture (`window` true) or screen capture, computed afresh on each call.
std::optional<std::filesystem::path> path(bool window);

// The saved token with white space trimmed at both ends; nothing when there is no file, it cannot
// be read, is not UTF-8, or holds only white space.
std::optional<std::string> load(bool window);

// Writes the token exactly as given (no line end), creating the folders on the way. The file is
// replaced as a whole (a new file renamed over the old one): it is readable and writable by its
// owner only, and a failed save leaves the old token in place.
void save(bool window, std::string_view token);

// Deletes both files; a missing file is no error.
void forget();

}  // namespace lumora::session::portal_token

namespace lumora::session {

// Forgets the portal's saved choices so that the next cast asks the user again.
void forget_capture_choice();

}  // namespace lumora::session
