// Start-up of kivo-desktop on Linux: identity, the window with the interface, the hooks, the event loop.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/lifecycle.h"
#include "app/run.h"
#include "config/build_config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/trace.h"

namespace kivo {
namespace {

gboolean on_setup(gpointer shell) {
  lifecycle::on_setup(*static_cast<gtk::GtkShell*>(shell));
  if (gtk::trace_enabled()) gtk::trace("setup");
  return G_SOURCE_REMOVE;
}

// The operating system ending the application is an ordinary exit: the final-exit hook runs.
gboolean on_terminate(gpointer shell) {
  static_cast<gtk::GtkShell*>(shell)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run(int argc, char** argv) {
  if (gtk::trace_enabled()) gtk::trace("start");
  g_set_prgname("kivo-desktop");
  g_set_application_name(config::kProductName);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "kivo-desktop: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    std::exit(1);
  }

  // Lives until the process ends: workers may still hold it while the process exits.
  auto* shell = new gtk::GtkShell();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_terminate, shell);
  shell->create_main_window(gtk::content_from_environment());
  g_idle_add(on_setup, shell);

  gtk_main();

  lifecycle::on_exit(*shell);
  int code = shell->exit_code();
  if (gtk::trace_enabled()) gtk::trace("exit " + std::to_string(code));
  std::exit(code);
}

}  // namespace kivo
