/*
 * Brings GStreamer up once per process and reports the outcome to each caller. The path is init(),
 * then init_with(), whose static runs start_up(): environment first, then the framework, then the
 * two built-in element registrations. configure() finds the executable, asks runtime_env() for
 * bundled plug-in paths and exports them. The order matters because GStreamer reads these
 * variables while it initialises.
 */
#include "lumora/media/init.hpp"

#include <gst/gst.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "lumora/core/app.hpp"
#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "lumora/media/congestion.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/playout.hpp"

namespace lumora::media {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInitTarget = "lumora_media_core";
constexpr const char* kRegistryFile = "gstreamer-registry.bin";
constexpr const char* kCongestionPackage = "lumora-rtp";

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

gboolean congestion_plugin_init(GstPlugin* plugin) { return register_congestion_control_elements(plugin); }

// Static registration calls congestion_plugin_init during this call, so a failure to register the
// element shows up here as a failed plug-in.
Result<> register_congestion_plugin() {
  if (!gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "lumorartp",
                                  "Congestion control for the WebRTC sender", congestion_plugin_init, "0.1.0",
                                  "Proprietary", "lumora", kCongestionPackage, "https://lumora.net"))
    return fail("plug-in registration failed");
  return {};
}

bool gst_start(std::string& error) {
  GError* raw = nullptr;
  if (gst_init_check(nullptr, nullptr, &raw)) return true;
  // Takes ownership of the GError, so it is freed once its message has been copied.
  GErrorPtr err(raw);
  error = err ? err->message : "gst_init_check failed";
  return false;
}

// The outcome: nothing on success, the error text otherwise.
std::optional<std::string> start_up(detail::FrameworkStart start) {
  configure();
  std::string error;
  if (!start(error)) return error;
  LUMORA_INFO(kInitTarget, "gstreamer initialised", {"version", take_string(gst_version_string())});
  // A failed registration, here or for playout below, costs one feature only, so it is logged and
  // start-up still counts as a success.
  if (auto r = register_congestion_plugin(); !r)
    LUMORA_WARN(kInitTarget,
                std::string(kCongestionPackage) + " не зарегистрирован: без GCC, битрейт по потерям",
                {"error", r.error().to_string()});
  if (auto r = playout::register_element(); !r)
    LUMORA_WARN(kInitTarget, "расширение playout-delay не зарегистрировано: режим «кино» недоступен",
                {"error", r.error().to_string()});
  return std::nullopt;
}

}  // namespace

// An empty result means no bundled plug-ins were found. For an executable in bin/, the folder
// tried first is bin/gstreamer-1.0, then bin/../Resources/gstreamer-1.0.
RuntimeEnv runtime_env(const fs::path& executable, const fs::path& cache_dir) {
  if (!executable.has_parent_path()) return {};
  fs::path dir = executable.parent_path();
  fs::path plugins = dir / "gstreamer-1.0";
  if (!is_dir(plugins)) {
    plugins = dir / "../Resources/gstreamer-1.0";
    if (!is_dir(plugins)) return {};
  }
  // The registry goes to the application's own cache, so a plug-in list scanned from the bundle
  // does not mix with the system-wide one.
  RuntimeEnv env{{"GST_PLUGIN_SYSTEM_PATH_1_0", plugins}, {"GST_REGISTRY_1_0", cache_dir / kRegistryFile}};
  if (fs::path scanner = dir / "gst-plugin-scanner"; is_file(scanner))
    env.emplace_back("GST_PLUGIN_SCANNER_1_0", scanner);
  return env;
}

fs::path media_cache_dir() {
  fs::path base;
  if (auto xdg = xdg_base_dir("XDG_CACHE_HOME", ".cache")) {
    base = *xdg;
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / kAppId;
}

void configure() {
  auto exe = executable_path();
  if (!exe) return;
  fs::path cache = media_cache_dir();
  RuntimeEnv env = runtime_env(*exe, cache);
  if (env.empty()) {
    // Without bundled plug-ins only a run with APPDIR set, as an AppImage does, gets a private
    // registry; otherwise GStreamer's defaults stay.
    if (!env_var("APPDIR")) return;
    env.emplace_back("GST_REGISTRY_1_0", cache / kRegistryFile);
  }
  // Without the folder GStreamer cannot write its registry and rescans on every start, which is
  // slow but harmless: go on.
  std::error_code ec;
  fs::create_directories(cache, ec);
  // The final 0 means do not overwrite: a value the user has already exported wins.
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 0);
}

namespace detail {

// Only the first call's start function is ever run; later calls get the stored outcome, a failure
// included.
Result<> init_with(FrameworkStart start) {
  // A function-local static is the once cell: one caller runs start-up, concurrent callers block
  // until it is done, and the outcome is never recomputed.
  static const std::optional<std::string> outcome = start_up(start);
  if (outcome) return fail("gstreamer init: {}", *outcome);
  return {};
}

}  // namespace detail

Result<> init() { return detail::init_with(gst_start); }

}  // namespace lumora::media
