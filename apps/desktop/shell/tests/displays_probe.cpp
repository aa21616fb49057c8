// Test host: the shell's monitor list under a real X server, asked on the GTK main thread (as the
// inline command does), from a worker while the main loop runs (as a session start does) and from
// a worker while nobody runs the loop. One line per answer: "<WHERE> <json or error>".

#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include "lumora/desktop/environment.hpp"

using namespace lumora;
using namespace lumora::desktop;

namespace {

void print(const char* where, const expected<std::vector<DisplayInfo>, std::string>& list) {
  std::printf("%s %s\n", where, list ? json::to_json(*list).c_str() : list.error().c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  static const AppHandle app = AppHandle::shell();

  std::thread idle([] {
    auto list = shell_monitors(std::chrono::milliseconds(200));
    std::printf("UNANSWERED %s\n", list ? "answered" : list.error().to_string().c_str());
  });
  idle.join();

  static std::thread worker;
  g_idle_add(
      [](gpointer) -> gboolean {
        print("MAIN", displays(app));
        worker = std::thread([] {
          print("WORKER", displays(app));
          auto config = session::SessionConfig::defaults();
          if (auto filled = fill_region(app, config); !filled)
            std::printf("REGION error %s\n", filled.error().c_str());
          else
            std::printf("REGION %s\n", json::to_json(config.stream.video).c_str());
          std::fflush(stdout);
          g_idle_add(
              [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
              },
              nullptr);
        });
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  worker.join();
  return 0;
}
