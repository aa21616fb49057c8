// GDK's monitors. GDK may only be called on the thread that runs GTK's main loop, so a call from
// elsewhere is handed to that loop as an idle source and waited for with a bound.

#include <gdk/gdk.h>

#include <memory>

#include "lumora/core/oneshot.hpp"
#include "lumora/core/text.hpp"
#include "lumora/desktop/environment.hpp"
#include "lumora/glib/handle.hpp"

namespace lumora::desktop {
namespace {

Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  // GDK reports application pixels; the capture works in the desktop's physical ones.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.x = geometry.x * scale;
  m.y = geometry.y * scale;
  m.width = static_cast<std::uint32_t>(geometry.width * scale);
  m.height = static_cast<std::uint32_t>(geometry.height * scale);
  m.scale = scale;
  return m;
}

Result<MonitorList> query_here() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display is open");
  MonitorList list;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) list.primary = to_monitor(primary);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
      list.monitors.push_back(to_monitor(monitor));
  }
  return list;
}

// The main loop's answer, handed to the thread that asked.
using MonitorReply = OneShot<Result<MonitorList>>;

}  // namespace

Result<MonitorList> shell_monitors(std::chrono::milliseconds wait) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return query_here();

  auto pending = std::make_shared<MonitorReply>();
  glib::SourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<MonitorReply>*>(data))->set(query_here());
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<MonitorReply>(pending),
      [](gpointer data) { delete static_cast<std::shared_ptr<MonitorReply>*>(data); });
  g_source_attach(source.get(), context);

  const bool answered = pending->wait_for(wait);
  // Not run yet: it never will be, and what it holds is released now.
  g_source_destroy(source.get());
  if (!answered) return fail("the window's event loop did not answer within {}", duration_text(wait));
  return std::move(*pending->take());
}

}  // namespace lumora::desktop
