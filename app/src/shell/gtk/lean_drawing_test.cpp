/*
 * Runs prefer_lean_drawing and launch_context_without_lean_drawing against a prepared environment
 * and checks two things: what this process now holds, and what a program started through the
 * returned launch context would inherit. Each case runs inside EXPECT_EXIT, so its environment
 * changes stay in a child process. The child exits with 0 only when every check holds.
 */
#include "shell/gtk/lean_drawing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kivo::gtk {
namespace {

// What a program launched through the context would see of NAME ("<unset>" for nothing).
std::string launched_value(GAppLaunchContext* context, const char* name) {
  // The context's environment is a fresh copy with the context's unsetenv calls applied, so a name
  // removed there reads as absent here; the copy is freed before returning.
  gchar** env = g_app_launch_context_get_environment(context);
  const gchar* value = g_environ_getenv(env, name);
  std::string out = value ? value : "<unset>";
  g_strfreev(env);
  return out;
}

// The settings are read once per process, so each case runs in a child of its own.
TEST(LeanDrawing, SetsWhatTheUserLeftUnsetAndKeepsItFromLaunchedPrograms) {
  // GDK_GL and JSC_useJIT are preset as the user's own values and must survive unchanged, both
  // here and for launched programs. The other three names start unset, so they must take the lean
  // values here and be absent for launched programs.
  EXPECT_EXIT(
      {
        g_unsetenv("WEBKIT_FORCE_COMPOSITING_MODE");
        g_setenv("GDK_GL", "always", TRUE);  // the user's own
        g_unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        g_unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
        g_unsetenv("JSC_largeHeapSize");
        g_setenv("JSC_useJIT", "true", TRUE);  // the user's own
        prefer_lean_drawing();
        GAppLaunchContext* context = launch_context_without_lean_drawing();
        bool ok = std::string(g_getenv("GDK_GL")) == "always" &&
                  std::string(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) == "1" &&
                  std::string(g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE")) == "/dev/null" &&
                  launched_value(context, "GDK_GL") == "always" &&
                  launched_value(context, "WEBKIT_DISABLE_DMABUF_RENDERER") == "<unset>" &&
                  launched_value(context, "WEBKIT_WEB_RENDER_DEVICE_FILE") == "<unset>" &&
                  std::string(g_getenv("JSC_largeHeapSize")) == "8388608" &&
                  launched_value(context, "JSC_largeHeapSize") == "<unset>" &&
                  std::string(g_getenv("JSC_useJIT")) == "true" && launched_value(context, "JSC_useJIT") == "true";
        g_object_unref(context);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Only the drawing names are checked: the script-engine names are still set in this case, but
// before the early return.
TEST(LeanDrawing, LeavesEverythingAloneWhenGlCompositingIsAskedFor) {
  // WEBKIT_FORCE_COMPOSITING_MODE being set is what makes prefer_lean_drawing return before
  // touching the drawing table.
  EXPECT_EXIT(
      {
        g_setenv("WEBKIT_FORCE_COMPOSITING_MODE", "1", TRUE);
        g_unsetenv("GDK_GL");
        g_unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
        g_unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
        prefer_lean_drawing();
        bool ok = !g_getenv("GDK_GL") && !g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") &&
                  !g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo::gtk
