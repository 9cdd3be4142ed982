#include "window/window.h"

#include "app/lifecycle.h"
#include "window/web_origin.h"

namespace kivo {
namespace {

constexpr const char* kShowId = "show";
constexpr const char* kQuitId = "quit";
constexpr const char* kConnectId = "connect";
constexpr const char* kDisconnectId = "disconnect";

void show_main(Shell& app) {
  if (!app.has_main_window()) return;
  // Errors of show and focus are ignored: the event still tells the interface it is wanted again.
  (void)app.show_main_window();
  (void)app.focus_main_window();
  emit_main_window_visible(app, true);
}

}  // namespace

Status build_tray(Shell& app) {
  TraySpec spec;
  // Until the interface has said how the connection stands, the tray claims nothing about it.
  spec.view = {tray_view({}).icon, "Kivo", {{kShowId, "Show Kivo"}, {kQuitId, "Quit"}}};
  if (!app.has_window_icon()) return err("missing window icon");
  spec.on_menu = [&app](const std::string& id) { handle_tray_menu(app, id); };
  return app.create_tray(std::move(spec));
}

Status set_tray_state(Shell& app, const TrayState& state) { return app.update_tray(tray_view(state)); }

void handle_tray_menu(Shell& app, const std::string& id) {
  if (id == kShowId) {
    show_main(app);
  } else if (id == kQuitId) {
    lifecycle::quit(app);
  } else if (id == kConnectId) {
    app.emit("tray-connect", nullptr);
  } else if (id == kDisconnectId) {
    app.emit("tray-disconnect", nullptr);
  }
}

void handle_second_start(Shell& app) { show_main(app); }

void handle_tray_host_change(Shell& app, bool present) {
  if (!present && app.has_main_window() && app.is_main_window_hidden()) (void)app.minimize_main_window();
}

void handle_hidden_start(Shell& app, bool tray_host) {
  if (tray_host) {
    emit_main_window_visible(app, false);
    return;
  }
  (void)app.show_main_window();
  (void)app.focus_main_window();
  emit_main_window_visible(app, true);
}

CloseAction handle_main_window_event(Shell& app, WindowEvent event) {
  switch (event) {
    case WindowEvent::CloseRequested:
      // A hidden window comes back only from the tray; with no tray host it is minimised instead.
      (void)(app.has_tray_host() ? app.hide_main_window() : app.minimize_main_window());
      emit_main_window_visible(app, false);
      return CloseAction::Prevent;
    case WindowEvent::FocusGained:
      emit_main_window_focused(app);
      break;
    case WindowEvent::FocusLost:
    case WindowEvent::Other:
      break;
  }
  return CloseAction::Proceed;
}

Status open_in_browser(Shell& app, const std::string& url) {
  // The interface may not start programs: other schemes could name a local file or handler.
  auto origin = origin_of(url);
  bool web = origin && (origin->rfind("http://", 0) == 0 || origin->rfind("https://", 0) == 0);
  if (!web) return err("open browser: not a web address: " + url);
  if (auto opened = app.open_url(url); !opened) return err("open browser: " + opened.error());
  return {};
}

void emit_main_window_focused(Shell& app) { app.emit("main-window-focused", nullptr); }

void emit_main_window_visible(Shell& app, bool visible) { app.emit("main-window-visible", visible); }

}  // namespace kivo
