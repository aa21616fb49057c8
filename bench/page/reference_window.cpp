// The reference for the first-paint benchmark: the same toolkit and webview, the same window size
// and title, showing a page of one heading on the page's background colour, loaded from a string.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"UTF-8\"><title>Lumora Tandem</title></head>"
    "<body style=\"margin:0;background:#f4f5f7;color:#1b1f24;font:15px/1.45 system-ui,sans-serif\">"
    "<div style=\"max-width:760px;margin:0 auto;padding:18px 20px\">"
    "<h1 style=\"margin:0;font-size:22px\">Lumora</h1></div></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Lumora Tandem");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
