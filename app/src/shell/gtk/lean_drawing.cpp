#include "shell/gtk/lean_drawing.h"

#include <string>
#include <vector>

namespace kivo::gtk {
namespace {

// The web view draws without GL (bridge_view.cpp), yet GTK's GL (GLX), WebKit's DMA-BUF renderer
// and WebKit's look-up of the render device each initialise a GL driver in this process; with
// Mesa that maps LLVM too (about 25 MB PSS, 55 MB RSS, and 100-300 ms of the start-up), to draw
// nothing. The web process still needs its own GL display.
constexpr const char* kLeanDrawing[][2] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
};

// The names this process set (not those the user set): a launched browser must not inherit them.
std::vector<std::string>& set_here() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void prefer_lean_drawing() {
  // GL compositing asked for (bench and trouble-shooting runs): the driver is needed after all.
  if (g_getenv("WEBKIT_FORCE_COMPOSITING_MODE")) return;
  for (const auto& [name, value] : kLeanDrawing) {
    if (g_getenv(name)) continue;  // the user's own setting wins
    g_setenv(name, value, TRUE);
    set_here().emplace_back(name);
  }
}

GAppLaunchContext* launch_context_without_lean_drawing() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : set_here()) g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

}  // namespace kivo::gtk
