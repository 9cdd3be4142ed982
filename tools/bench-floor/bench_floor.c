/* The floor for scripts/bench-app.sh: a bare WebKitGTK window showing one static page, drawn as
 * kivo-desktop draws (no GL compositing) at kivo-desktop's window size, and nothing else. Prints
 * "bench-floor shown" and the wall clock in microseconds once the page has loaded (scripts/
 * bench-bridge.sh takes its start-up from it); runs until it is ended. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>Floor</title></head>"
    "<body style=\"font-family: sans-serif; margin: 2em\"><h1>A static page</h1>"
    "<p>One paragraph of text, as a bare window would show it.</p></body></html>";

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("bench-floor shown %" G_GINT64_FORMAT "\n", g_get_real_time());
  fflush(stdout);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1020, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  if (!g_getenv("WEBKIT_FORCE_COMPOSITING_MODE"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
