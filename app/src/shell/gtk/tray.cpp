#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "config/build_config.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/icons.h"

namespace kivo::gtk {
namespace {

constexpr const char* kIconName = "kivo";

struct ItemData {
  TraySpec* spec;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->spec->on_menu) item->spec->on_menu(item->id);
}

void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

}  // namespace

Result<GObject*> create_indicator(TraySpec& spec) {
  KIVO_TRY(auto home, user_home());
  auto icon_dir = home / ".cache" / config::kIdentifier / "tray";
  KIVO_CHECK(write_tray_icon(icon_dir));

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& entry : spec.menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemData{&spec, entry.id}, free_item,
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (!first) first = item;
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new_with_path(config::kIdentifier, kIconName,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!indicator) {
    gtk_widget_destroy(menu);
    return err("tray icon could not be created");
  }
  // The item's title is what tray hosts show as its tooltip.
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (first) app_indicator_set_secondary_activate_target(indicator, first);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return G_OBJECT(indicator);
}

}  // namespace kivo::gtk
