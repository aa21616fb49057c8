#pragma once
// Media start-up: GStreamer is started once per process, on the first call that needs it, after
// the runtime environment has pointed it at a bundled plug-in folder, scanner and registry cache.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lumora/core/error.hpp"

namespace lumora::media {

// Starts the media framework on the first call and registers the elements of our own (congestion
// control, playout delay). Concurrent first callers wait for that one run; every call returns its
// outcome, a failure as "gstreamer init: <the framework's text>" for the rest of the process.
Result<> init();

// (variable, value) pairs in the order GST_PLUGIN_SYSTEM_PATH_1_0, GST_REGISTRY_1_0,
// GST_PLUGIN_SCANNER_1_0.
using RuntimeEnv = std::vector<std::pair<std::string, std::filesystem::path>>;

// What a bundled installation needs: a "gstreamer-1.0" folder beside the executable (else at
// "../Resources/gstreamer-1.0") gives the plug-in path and the registry in `cache_dir`, plus the
// scanner when "gst-plugin-scanner" lies beside the executable. Empty without a plug-in folder.
// Looks at the file system only.
RuntimeEnv runtime_env(const std::filesystem::path& executable, const std::filesystem::path& cache_dir);

// The folder named by the application id inside XDG_CACHE_HOME, else ~/.cache, else the
// temporary folder.
std::filesystem::path media_cache_dir();

// Applies `runtime_env` of this executable to the process environment, each variable only where it
// is unset; with no plug-in folder but APPDIR set, only the registry. Creates the cache folder only
// when something is set.
void configure();

namespace detail {
// Replaces the framework's own start (which fills `error` and returns false on failure), so that
// a failing start can be shown. Shares the process's one cell with init().
using FrameworkStart = bool (*)(std::string& error);
Result<> init_with(FrameworkStart start);
}  // namespace detail

}  // namespace lumora::media
