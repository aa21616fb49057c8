#pragma once
// The LG webOS TV manager behind the TV seam (lumora/tv/backend.hpp).

#include <memory>
#include <optional>
#include <string>

#include "lumora/tv/backend.hpp"

namespace lumora::lg_ssap {

// The LG webOS TV manager with no TV connected, its credentials in a file store at `keystore` when
// one is given, else in the process's store (`process_keystore`: the Secret Service when the
// session bus has one, else the default file). Making it asks no store: the choice is made at the
// first pairing record it loads or saves. Fits a `tv::TvFactory` as it is.
std::unique_ptr<tv::TvBackend> lg_tv(const std::optional<std::string>& keystore);

}  // namespace lumora::lg_ssap
