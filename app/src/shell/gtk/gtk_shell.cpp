#include "shell/gtk/gtk_shell.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "app/lifecycle.h"
#include "config/build_config.h"
#include "shell/gtk/bridge_view.h"
#include "shell/gtk/icons.h"
#include "shell/gtk/lean_drawing.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/save_dialog.h"
#include "shell/gtk/trace.h"
#include "shell/gtk/tray.h"
#include "window/web_origin.h"
#include "window/window.h"

namespace kivo::gtk {
namespace {

constexpr const char* kDevServer = "http://127.0.0.1:1420/";
constexpr const char* kDevOrigin = "http://127.0.0.1:1420";
constexpr int kWidth = 1020;
constexpr int kHeight = 720;
// The smallest window the interface is laid out for; below it its screens overlap and clip.
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 560;
// Tray hosts find items through this name's owner; without one the tray icon shows nowhere.
constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";

bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Content content_from_environment() {
  if (use_development_server(config::kDevelopmentBuild, std::getenv("KIVO_DEV"))) return {kDevServer, kDevOrigin};
  return {kEmbeddedStartUri, kEmbeddedOrigin};
}

Result<std::filesystem::path> user_home() {
  // The user database, not $HOME: the helper allows exactly this folder for the user.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) {
    std::string reason = rc != 0 ? std::system_category().message(rc) : "no such user";
    return err("home directory of user " + std::to_string(getuid()) + " not found: " + reason);
  }
  return std::filesystem::path(found->pw_dir);
}

GtkShell::GtkShell(GApplication* application) : application_(application), main_thread_(std::this_thread::get_id()) {
  tray_host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kTrayWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                      on_tray_host_appeared, on_tray_host_vanished, this, nullptr);
  // Exported with the application on the session bus: a desktop without a tray host still has a
  // way to quit from outside (org.gtk.Actions.Activate, `gapplication action`).
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(quit));
  g_object_unref(quit);
}

GtkShell::~GtkShell() {
  if (tray_host_watch_) g_bus_unwatch_name(tray_host_watch_);
}

void GtkShell::on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->tray_host_ = true;
  if (trace_enabled()) trace("tray host present");
  if (std::exchange(shell->hidden_start_pending_, false)) {
    handle_hidden_start(*shell, true);
    return;
  }
  handle_tray_host_change(*shell, true);
}

void GtkShell::on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->tray_host_ = false;
  if (trace_enabled()) trace("tray host absent");
  if (std::exchange(shell->hidden_start_pending_, false)) {
    handle_hidden_start(*shell, false);
    return;
  }
  handle_tray_host_change(*shell, false);
}

void GtkShell::create_main_window(const Content& content, bool hidden) {
  auto home = user_home();
  StorageDirs dirs;
  if (home) {
    dirs.data = *home / ".local/share" / config::kIdentifier / "webview";
    dirs.cache = *home / ".cache" / config::kIdentifier;
  }
  view_ = std::make_unique<BridgeView>(*this, content, dirs);
  // First, so the web process starts while the window is built and realised.
  view_->load();
  if (trace_enabled()) trace("page load requested");

  has_icon_ = install_default_window_icon();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  gtk_window_set_title(GTK_WINDOW(window_), config::kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  GdkGeometry least{};
  least.min_width = kMinWidth;
  least.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &least, GDK_HINT_MIN_SIZE);
  // Ctrl+Q on the window, not the web view: the window's accelerators come before the focused
  // widget, so the page cannot swallow it.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(on_quit_key), this, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(window_), keys);
  g_object_unref(keys);
  gtk_container_add(GTK_CONTAINER(window_), view_->widget());
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  window_ready_ = true;
  if (hidden) {
    // The page loads and runs in the unmapped window; showing it later shows it whole.
    gtk_widget_show_all(view_->widget());
    hidden_start_pending_ = true;
    if (trace_enabled()) trace("hidden start");
    return;
  }
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(view_->widget());
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return handle_main_window_event(*static_cast<GtkShell*>(self), WindowEvent::CloseRequested) == CloseAction::Prevent;
}

gboolean GtkShell::on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) {
  static_cast<GtkShell*>(self)->quit();
  return TRUE;
}

void GtkShell::on_quit_action(GSimpleAction*, GVariant*, gpointer self) { static_cast<GtkShell*>(self)->quit(); }

void GtkShell::quit() {
  if (std::exchange(quit_requested_, true)) return;
  if (trace_enabled()) trace("quit");
  lifecycle::quit(*this);
}

void GtkShell::take_activation_token(const std::string& token) {
#ifdef GDK_WINDOWING_WAYLAND
  // GTK's own request for a token carries the serial of the window's last input, which a window
  // brought back from hiding never had: the compositor refuses it (not even "urgent").
  if (!token.empty() && on_wayland())
    gdk_wayland_display_set_startup_notification_id(gdk_display_get_default(), token.c_str());
#else
  (void)token;
#endif
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  handle_main_window_event(*static_cast<GtkShell*>(self), WindowEvent::FocusGained);
  return FALSE;
}

gboolean GtkShell::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  handle_main_window_event(*static_cast<GtkShell*>(self), WindowEvent::FocusLost);
  return FALSE;
}

void GtkShell::emit(const std::string& event, const Json& payload) {
  // Traced when sent, since an event sent just before the exit may never reach the page. Log
  // lines stream too fast to trace.
  if (event != "vpn-log" && trace_enabled()) trace("event " + event);
  // A pass of the log tail may send thousands of lines at once from a worker; one script call per
  // event cost the backend and the page more than the lines themselves. Queued, every event sent
  // before the delivery runs goes with it, in the order sent. The payload is written out here, on
  // the sender's thread, and waits as text.
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    std::lock_guard lock(events_mutex_);
    pending_events_.emplace_back(event, std::move(text));
    if (events_delivery_queued_) return;
    events_delivery_queued_ = true;
  }
  run_on_main([this] {
    std::vector<BridgeView::Event> events;
    {
      std::lock_guard lock(events_mutex_);
      events.swap(pending_events_);
      events_delivery_queued_ = false;
    }
    if (view_) view_->deliver_events(std::move(events));
  });
}

Result<std::filesystem::path> GtkShell::app_data_dir() {
  KIVO_TRY(auto home, user_home());
  return home / ".local/share" / config::kIdentifier;
}

std::optional<std::filesystem::path> GtkShell::resource_dir() {
  std::error_code ec;
  if (std::filesystem::is_directory(config::kLinuxResourceDir, ec)) return std::filesystem::path(config::kLinuxResourceDir);
  return std::nullopt;
}

Status GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  GAppLaunchContext* context = launch_context_without_lean_drawing();
  bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    std::string text = error ? error->message : "no application for this address";
    g_clear_error(&error);
    return err(text);
  }
  return {};
}

Status GtkShell::write_clipboard(const std::string& text) {
  run_on_main([text] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1); });
  return {};
}

Result<std::optional<std::filesystem::path>> GtkShell::choose_save_path(const std::string& suggested_name) {
  // The dialog runs on the event-loop thread; waiting for it there would never end.
  if (std::this_thread::get_id() == main_thread_) return err("the save dialog cannot wait on the event-loop thread");
  auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto chosen = answer->get_future();
  run_on_main([this, answer, suggested_name] {
    answer->set_value(run_save_dialog(window_ ? GTK_WINDOW(window_) : nullptr, suggested_name));
  });
  return chosen.get();
}

Status GtkShell::show_main_window() {
  run_on_main([this] {
    if (!window_) return;
    // Shown before the tray host watch answered (a second start): the hidden start is over.
    hidden_start_pending_ = false;
    gtk_widget_show(window_);
    // A minimised window is shown too: presenting it alone may meet a window manager's
    // focus-stealing rule and only mark it as wanting attention.
    gtk_window_deiconify(GTK_WINDOW(window_));
  });
  return {};
}

Status GtkShell::hide_main_window() {
  run_on_main([this] {
    if (window_) gtk_widget_hide(window_);
  });
  return {};
}

Status GtkShell::minimize_main_window() {
  run_on_main([this] {
    if (!window_) return;
    if (on_wayland()) {
      // A Wayland compositor may ignore the request (tiling ones do: the closed window would stay
      // on the screen and focused) and never says whether it minimised. Hidden instead: starting
      // Kivo again, as a Wayland desktop's launcher does, brings it back.
      gtk_widget_hide(window_);
      return;
    }
    // A hidden window is shown minimised: iconified before it is mapped, it never appears.
    gtk_window_iconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
  });
  return {};
}

Status GtkShell::focus_main_window() {
  run_on_main([this] {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  });
  return {};
}

Status GtkShell::create_tray(TraySpec spec) {
  // The indicator keeps pointers into the spec: one tray for the life of the process.
  if (tray_) return err("the tray icon already exists");
  tray_ = std::make_unique<TraySpec>(std::move(spec));
  KIVO_TRY(indicator_, create_indicator(*tray_));
  return {};
}

Status GtkShell::update_tray(TrayView view) {
  run_on_main([this, view = std::move(view)]() mutable {
    if (indicator_) update_indicator(indicator_, *tray_, std::move(view));
  });
  return {};
}

void GtkShell::notify(const std::string& title, const std::string& body) {
  if (trace_enabled()) trace("notify " + title + ": " + body);
  // The application's own connection: none without a session bus, and then nothing shows.
  run_on_main([this, title, body] { send_notification(g_application_get_dbus_connection(application_), title, body); });
}

void GtkShell::exit(int code) {
  if (exiting_.exchange(true)) return;
  exit_code_ = code;
  run_on_main([this] { g_application_quit(application_); });
}

void GtkShell::run_on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread_) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)), free_queued);
}

}  // namespace kivo::gtk
