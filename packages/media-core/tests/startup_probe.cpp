// Runs media start-up in a process of its own and prints what it did, one fact per line:
//   startup_probe configure   the runtime environment alone
//   startup_probe init        init() from eight threads at once, then the registered elements
//   startup_probe fail        a framework that fails to start, asked twice
#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/media/gst.hpp"
#include "lumora/media/init.hpp"

namespace {

void print_env() {
  for (const char* name : {"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_REGISTRY_1_0", "GST_PLUGIN_SCANNER_1_0"}) {
    // An unset variable gets a line without an equals sign, which keeps it apart from one set to
    // an empty value.
    const char* v = std::getenv(name);
    if (v)
      std::printf("%s=%s\n", name, v);
    else
      std::printf("%s unset\n", name);
  }
}

void print_result(const lumora::Result<>& r) {
  std::printf("init: %s\n", r ? "ok" : r.error().to_string().c_str());
}

// Printed as "runs", so the fail mode can show that two requests led to one start.
std::atomic<int> start_runs{0};

bool failing_start(std::string& error) {
  ++start_runs;
  error = "no display of plug-ins";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the mode is empty and ends at the usage text and exit status 2.
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "configure") {
    lumora::media::configure();
    print_env();
  } else if (mode == "init") {
    lumora::log::Capture capture;
    // Sized before the threads start and not resized, because each thread writes through a
    // reference to its own element. Separate elements also make a lock unnecessary.
    std::vector<lumora::Result<>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r] { r = lumora::media::init(); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) print_result(r);
    int started = 0;
    // Adds 1 for each record with exactly this text; a total of 1 means the eight callers shared
    // one start.
    for (const auto& rec : capture.records()) started += rec.message == "gstreamer initialised";
    std::printf("initialised logs: %d\n", started);
    using lumora::media::Ref;
    // The GStreamer find calls hand over a reference that the caller owns, or null, so the result
    // is adopted.
    const auto f = Ref<GstElementFactory>::adopt(gst_element_factory_find("rtphdrextplayoutdelay"));
    // -1 marks a missing factory and can't be confused with a registered one of rank 0.
    std::printf("playout factory rank: %d\n",
                f ? static_cast<int>(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f.get()))) : -1);
    const auto plugin = Ref<GstPlugin>::adopt(gst_registry_find_plugin(gst_registry_get(), "lumorartp"));
    std::printf("congestion plug-in: %s\n", plugin ? "yes" : "no");
    const auto gcc = Ref<GstElementFactory>::adopt(gst_element_factory_find("rtpgccbwe"));
    std::printf("rtpgccbwe: %s\n", gcc ? "yes" : "no");
    const auto src = Ref<GstElementFactory>::adopt(gst_element_factory_find("videotestsrc"));
    std::printf("videotestsrc: %s\n", src ? "yes" : "no");
    print_env();
  } else if (mode == "fail") {
    // The failing start has to come first: the ordinary init() after it is there to report the
    // stored failure, not to start GStreamer.
    print_result(lumora::media::detail::init_with(failing_start));
    print_result(lumora::media::init());
    std::printf("runs: %d\n", start_runs.load());
  } else {
    std::fprintf(stderr, "usage: startup_probe configure|init|fail\n");
    return 2;
  }
  return 0;
}
