// The platform shell as the backend sees it: window, events, tray, notifications, browser, clipboard, directories, exit.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

#include "core/result.h"

namespace kivo {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const TrayMenuItem&) const = default;
};

// What the tray shows: one of the embedded tray icons by name, the title (hosts show it as the
// tooltip) and the menu.
struct TrayView {
  std::string icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool operator==(const TrayView&) const = default;
};

struct TraySpec {
  TrayView view;
  std::function<void(const std::string& id)> on_menu;
};

// One instance per process, owned by the platform layer ("the application handle").
// Methods may be called from any thread unless noted; implementations marshal
// window and web-view work onto the event-loop thread themselves.
class Shell {
 public:
  virtual ~Shell() = default;

  // Broadcasts an event to the interface. A failed delivery is dropped.
  virtual void emit(const std::string& event, const Json& payload) = 0;

  // The per-user application data directory (not created here); the error is the shell's path error.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // The application's resource directory, when it has one.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;

  virtual Status open_url(const std::string& url) = 0;
  virtual Status write_clipboard(const std::string& text) = 0;
  // Asks the user where to save a file, offering `suggested_name`; none when the user cancels.
  // Blocks until the user answers: never call it on the event-loop thread.
  virtual Result<std::optional<std::filesystem::path>> choose_save_path(const std::string& suggested_name) = 0;

  virtual bool has_main_window() = 0;
  // True while the main window is hidden (not merely minimised). Event-loop thread only.
  virtual bool is_main_window_hidden() = 0;
  virtual Status show_main_window() = 0;
  virtual Status hide_main_window() = 0;
  virtual Status minimize_main_window() = 0;
  virtual Status focus_main_window() = 0;

  // True when the application has a default window icon (the tray uses it).
  virtual bool has_window_icon() = 0;
  virtual Status create_tray(TraySpec spec) = 0;
  // Shows `view` in the tray made by create_tray; an error when there is none.
  virtual Status update_tray(TrayView view) = 0;
  // True while something on the desktop can show the tray icon; without it a hidden window could
  // not be brought back from the tray.
  virtual bool has_tray_host() = 0;

  // A desktop notification. Never blocks and never fails: where no notification service runs,
  // nothing is shown.
  virtual void notify(const std::string& title, const std::string& body) = 0;

  // Ends the event loop; the final-exit hook runs before the process exits with `code`.
  virtual void exit(int code) = 0;

  // Runs `fn` on the event-loop thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
};

}  // namespace kivo
