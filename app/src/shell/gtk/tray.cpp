#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <libayatana-appindicator/app-indicator.h>

#include "config/build_config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/icons.h"

namespace kivo::gtk {
namespace {

// Menu items are activated by the id they were made with, through the spec's handler.
struct ItemData {
  TraySpec* spec;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->spec->on_menu) item->spec->on_menu(item->id);
}

void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

bool same_ids(const std::vector<TrayMenuItem>& a, const std::vector<TrayMenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id) return false;
  return true;
}

GtkWidget* build_menu(TraySpec& spec, const std::vector<TrayMenuItem>& items, GtkWidget** show) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : items) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemData{&spec, entry.id}, free_item,
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (entry.id == "show") *show = item;
  }
  gtk_widget_show_all(menu);
  return menu;
}

void attach_menu(AppIndicator* indicator, TraySpec& spec, const std::vector<TrayMenuItem>& items) {
  GtkWidget* show = nullptr;
  GtkWidget* menu = build_menu(spec, items, &show);
  GtkMenu* old = app_indicator_get_menu(indicator);
  if (old) g_object_ref(old);
  // The middle-click target must not point into the menu being replaced: setting a menu looks for
  // the target inside it, and a target in a detached menu walks off the end (a GTK critical).
  app_indicator_set_secondary_activate_target(indicator, nullptr);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Middle click shows the window, as "Show Kivo" does.
  app_indicator_set_secondary_activate_target(indicator, show);
  // The old items go with their menu, and with them their handlers' data.
  if (old) {
    gtk_widget_destroy(GTK_WIDGET(old));
    g_object_unref(old);
  }
}

}  // namespace

Result<GObject*> create_indicator(TraySpec& spec) {
  KIVO_TRY(auto home, user_home());
  auto icon_dir = home / ".cache" / config::kIdentifier / "tray";
  KIVO_CHECK(write_tray_icons(icon_dir));

#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    // With no tray host the indicator falls back to an X11 system-tray icon (XEmbed), which a
    // Wayland display cannot embed: GTK's status icon there has no widget, and each change of
    // the icon warned. No fallback: a host that comes later still finds the item.
    auto* indicator_class = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    indicator_class->fallback = nullptr;
    indicator_class->unfallback = nullptr;
    g_type_class_unref(indicator_class);
  }
#endif
  AppIndicator* indicator = app_indicator_new_with_path(config::kIdentifier, spec.view.icon.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!indicator) return err("tray icon could not be created");
  // The item's title is what tray hosts show as its tooltip.
  app_indicator_set_title(indicator, spec.view.tooltip.c_str());
  attach_menu(indicator, spec, spec.view.menu);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return G_OBJECT(indicator);
}

void update_indicator(GObject* object, TraySpec& spec, TrayView view) {
  auto* indicator = APP_INDICATOR(object);
  // Each change is a signal to every tray host: only what differs is sent.
  if (view.icon != spec.view.icon) app_indicator_set_icon_full(indicator, view.icon.c_str(), view.tooltip.c_str());
  if (view.tooltip != spec.view.tooltip) app_indicator_set_title(indicator, view.tooltip.c_str());
  if (!same_ids(view.menu, spec.view.menu)) {
    attach_menu(indicator, spec, view.menu);
  } else if (view.menu != spec.view.menu) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(app_indicator_get_menu(indicator)));
    std::size_t i = 0;
    for (GList* l = children; l && i < view.menu.size(); l = l->next, ++i) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(l->data), view.menu[i].text.c_str());
      gtk_widget_set_sensitive(GTK_WIDGET(l->data), view.menu[i].enabled);
    }
    g_list_free(children);
  }
  spec.view = std::move(view);
}

}  // namespace kivo::gtk
