// Start-up of kivo-desktop on Linux: one instance per user session, the window with the interface,
// the hooks, the event loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/lifecycle.h"
#include "app/run.h"
#include "config/build_config.h"
#include "shell/gtk/activation.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/lean_drawing.h"
#include "shell/gtk/remote.h"
#include "shell/gtk/trace.h"
#include "window/window.h"

namespace kivo {
namespace {

// Lives until the process ends: workers may still hold it while the process exits.
gtk::GtkShell* the_shell = nullptr;
// "--hidden" (the login autostart entry): the window waits for the tray host watch.
bool start_hidden = false;

gboolean on_setup(gpointer shell) {
  lifecycle::on_setup(*static_cast<gtk::GtkShell*>(shell));
  if (gtk::trace_enabled()) gtk::trace("setup");
  return G_SOURCE_REMOVE;
}

// A logout, a terminal's Ctrl-C or its closing: the tray's Quit, so the session is stopped before
// the exit (status 0) rather than left to the final-exit hook.
gboolean on_terminate(gpointer shell) {
  static_cast<gtk::GtkShell*>(shell)->quit();
  return G_SOURCE_CONTINUE;
}

// Runs in the first instance only: at its own start, and again each time Kivo is started while it
// runs (the later start hands its activation over the session bus and exits).
void on_activate(GApplication* application, gpointer) {
  if (the_shell) {
    const std::string& token = gtk::handed_activation_token();
    if (gtk::trace_enabled()) gtk::trace(token.empty() ? "second start" : "second start with an activation token");
    the_shell->take_activation_token(token);
    handle_second_start(*the_shell);
    return;
  }
  if (gtk::trace_enabled()) gtk::trace("activate");
  // The window is not the application's: hiding it must not end the program.
  g_application_hold(application);
  the_shell = new gtk::GtkShell(application);
  gtk::serve_remote_commands(*the_shell, application);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_terminate, the_shell);
  the_shell->create_main_window(gtk::content_from_environment(), start_hidden);
  if (gtk::trace_enabled()) gtk::trace("window shown");
  g_idle_add(on_setup, the_shell);
}

// The backend's threads mostly wait; one malloc arena each (glibc's default, up to eight per
// core) keeps freed memory in many places that are seldom reused.
constexpr int kMallocArenas = 2;

}  // namespace

void run(int argc, char** argv) {
  if (gtk::trace_enabled()) gtk::trace("start");
  mallopt(M_ARENA_MAX, kMallocArenas);
  gtk::prefer_lean_drawing();
  gtk::take_launcher_token();
  g_set_prgname("kivo-desktop");
  g_set_application_name(config::kProductName);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "kivo-desktop: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
    std::exit(1);
  }
  if (gtk::trace_enabled()) gtk::trace("display open");
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hidden") start_hidden = true;
  }

  // The unique name on the session bus keeps one backend per user session: two would drive one
  // helper session. Without a session bus GLib runs the program as a lone instance.
  // A plain GApplication: GTK's own adds session-manager and portal look-ups at start (a dozen
  // round trips on the session bus, 30-40 ms before the window) for inhibiting, menus and
  // session saving, none of which Kivo uses.
  // A later start hands the running one its launcher's activation token with the activation.
  GApplication* application = gtk::new_handing_application(config::kIdentifier);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  int status = g_application_run(application, 0, nullptr);

  if (!the_shell) {
    // Another instance was brought to the front (or registration failed, which GLib reported).
    if (gtk::trace_enabled()) gtk::trace("handed over " + std::to_string(status));
    std::exit(status);
  }
  lifecycle::on_exit(*the_shell);
  int code = the_shell->exit_code();
  if (gtk::trace_enabled()) gtk::trace("exit " + std::to_string(code));
  std::exit(code);
}

}  // namespace kivo
