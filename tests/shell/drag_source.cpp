// drag_source: a tiny GTK window that offers files as a desktop drag (text/uri-list), so that a
// test can drag real files onto the app with xdotool, as a file manager would.
//   drag_source X Y FILE...   a 120x120 window at (X, Y); prints "ready" once it is shown
// With PV_DRAG_DELAY_MS set, the data of a drop is handed over that many milliseconds late (a
// slow file manager), so a test can change the page between the drop and the data.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void OnDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  if (const char* delay = std::getenv("PV_DRAG_DELAY_MS")) {
    g_usleep(static_cast<gulong>(std::atol(delay)) * 1000);
  }
  std::vector<gchar*> uris;
  for (auto& u : g_uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fputs("usage: drag_source X Y FILE...\n", stderr);
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri == nullptr) return 2;
    g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(static_cast<GtkWindow*>(static_cast<void*>(win)), "drag source");
  gtk_window_set_default_size(static_cast<GtkWindow*>(static_cast<void*>(win)), 120, 120);
  gtk_window_move(static_cast<GtkWindow*>(static_cast<void*>(win)), std::atoi(argv[1]),
                  std::atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(static_cast<GtkContainer*>(static_cast<void*>(win)), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect_data(box, "drag-data-get", reinterpret_cast<GCallback>(&OnDragDataGet), nullptr,
                        nullptr, GConnectFlags{});
  g_signal_connect_data(win, "map-event", reinterpret_cast<GCallback>(&OnMapped), nullptr, nullptr,
                        GConnectFlags{});
  g_signal_connect_data(win, "destroy", reinterpret_cast<GCallback>(&gtk_main_quit), nullptr,
                        nullptr, GConnectFlags{});
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
