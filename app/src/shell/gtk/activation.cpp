/*
 * Carries a launcher's activation token from a newly started instance to the running one through
 * GApplication's platform data. take_launcher_token saves the token from the environment into
 * launcher_token before GTK starts. The application type made by new_handing_application adds that
 * token to the activation it sends. In the instance that handles the activation, before_emit
 * stores the received token in handed_token before the activate or open handlers run, and
 * handed_activation_token returns it.
 */
#include "shell/gtk/activation.h"

#include <cstdlib>

namespace kivo::gtk {
namespace {

std::string launcher_token;
std::string handed_token;

constexpr const char* kTokenKey = "activation-token";

}  // namespace
}  // namespace kivo::gtk

// GApplication has no signal to add to, or read, what an activation carries; its class has.
struct KivoApplication {
  GApplication parent;
};
struct KivoApplicationClass {
  GApplicationClass parent_class;
};
G_DEFINE_TYPE(KivoApplication, kivo_application, G_TYPE_APPLICATION)

static void kivo_application_add_platform_data(GApplication* application, GVariantBuilder* builder) {
  // Chains up first, so the base class's own platform entries are still sent alongside the token.
  G_APPLICATION_CLASS(kivo_application_parent_class)->add_platform_data(application, builder);
  if (!kivo::gtk::launcher_token.empty())
    g_variant_builder_add(builder, "{sv}", kivo::gtk::kTokenKey, g_variant_new_string(kivo::gtk::launcher_token.c_str()));
}

static void kivo_application_before_emit(GApplication* application, GVariant* platform_data) {
  G_APPLICATION_CLASS(kivo_application_parent_class)->before_emit(application, platform_data);
  const char* token = nullptr;
  // Resets to "" when the activation carries no token, so a token from an earlier activation is
  // never reused.
  kivo::gtk::handed_token = g_variant_lookup(platform_data, kivo::gtk::kTokenKey, "&s", &token) ? token : "";
}

static void kivo_application_class_init(KivoApplicationClass* klass) {
  auto* application = G_APPLICATION_CLASS(klass);
  application->add_platform_data = kivo_application_add_platform_data;
  application->before_emit = kivo_application_before_emit;
}

static void kivo_application_init(KivoApplication*) {}

namespace kivo::gtk {

void take_launcher_token() {
  // Launchers on Wayland set XDG_ACTIVATION_TOKEN, which GTK 3 does not read; GTK reads and
  // unsets DESKTOP_STARTUP_ID (X11 startup notification) itself.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = g_getenv(name);
    // The first non-empty value wins, so XDG_ACTIVATION_TOKEN is preferred over
    // DESKTOP_STARTUP_ID.
    if (launcher_token.empty() && value && *value) launcher_token = value;
  }
  // Only XDG_ACTIVATION_TOKEN is removed here; DESKTOP_STARTUP_ID stays for GTK to read and unset.
  g_unsetenv("XDG_ACTIVATION_TOKEN");
}

GApplication* new_handing_application(const char* id) {
  return G_APPLICATION(g_object_new(kivo_application_get_type(), "application-id", id, "flags",
                                    G_APPLICATION_DEFAULT_FLAGS, nullptr));
}

const std::string& handed_activation_token() { return handed_token; }

}  // namespace kivo::gtk
