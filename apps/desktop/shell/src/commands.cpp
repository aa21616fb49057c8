#include "lumora/desktop/app.hpp"

namespace lumora::desktop {

// The interface commands join the router here.
void install_commands(CommandRouter&) {}

}  // namespace lumora::desktop
