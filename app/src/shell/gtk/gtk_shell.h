// The Linux shell: the GTK main window with its web view, the tray, and the Shell interface over them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell.h"

namespace kivo::gtk {

class BridgeView;

// Where the interface comes from: the embedded files, or the development server.
struct Content {
  std::string start_uri;
  std::string origin;
};
Content content_from_environment();

// Home of the signed-in user from the user database (the helper checks paths against it).
Result<std::filesystem::path> user_home();

class GtkShell final : public Shell {
 public:
  // `application` is the running unique application; exit() ends it.
  explicit GtkShell(GApplication* application);
  ~GtkShell() override;

  // Creates the main window showing `content`; call once on the event-loop thread. A `hidden` one
  // is shown only when the tray host watch finds no host (handle_hidden_start).
  void create_main_window(const Content& content, bool hidden = false);
  int exit_code() const { return exit_code_.load(); }
  // The tray's Quit (the session stopped, then exit 0), asked for by Ctrl+Q, the application's
  // "quit" action or an end signal; only the first request acts. Event-loop thread only.
  void quit();
  // The activation token a later start handed over (may be ""): the next bringing to the front
  // uses it, since a Wayland compositor gives the focus only for a launcher's valid token.
  void take_activation_token(const std::string& token);

  void emit(const std::string& event, const Json& payload) override;
  Result<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> resource_dir() override;
  Status open_url(const std::string& url) override;
  Status write_clipboard(const std::string& text) override;
  Result<std::optional<std::filesystem::path>> choose_save_path(const std::string& suggested_name) override;
  bool has_main_window() override { return window_ready_.load(); }
  bool is_main_window_hidden() override { return window_ && !gtk_widget_get_visible(window_); }
  Status show_main_window() override;
  Status hide_main_window() override;
  Status minimize_main_window() override;
  Status focus_main_window() override;
  bool has_window_icon() override { return has_icon_; }
  Status create_tray(TraySpec spec) override;
  Status update_tray(TrayView view) override;
  bool has_tray_host() override { return tray_host_.load(); }
  void notify(const std::string& title, const std::string& body) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self);
  static void on_quit_action(GSimpleAction*, GVariant*, gpointer self);
  static void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer self);

  GApplication* application_;

  std::thread::id main_thread_;
  GtkWidget* window_ = nullptr;  // event-loop thread only
  std::atomic<bool> window_ready_{false};
  std::unique_ptr<BridgeView> view_;
  bool has_icon_ = false;
  std::unique_ptr<TraySpec> tray_;  // event-loop thread only, as is the indicator
  GObject* indicator_ = nullptr;
  // Whether the StatusNotifier watcher's name has an owner, followed as it comes and goes.
  std::atomic<bool> tray_host_{false};
  guint tray_host_watch_ = 0;
  // A hidden start waits for the watch's first answer.
  bool hidden_start_pending_ = false;
  std::atomic<int> exit_code_{0};
  bool quit_requested_ = false;  // event-loop thread only
  std::atomic<bool> exiting_{false};
  // Events sent while a delivery is already queued for the event-loop thread join it (emit).
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> pending_events_;  // name, payload as JSON text
  bool events_delivery_queued_ = false;
};

}  // namespace kivo::gtk
