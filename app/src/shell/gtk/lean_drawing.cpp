#include "shell/gtk/lean_drawing.h"

#include <cstddef>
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

// The web process's script engine collects its old generation only once that has grown by 32 MB
// (its default for a browser tab); the interface's live data is a few MB, and a busy log view
// makes old garbage fast (each line outlives a young collection while the view holds it), so the
// web process swung by 80 MB and more. Collected every 8 MB instead.
// The interface is a small app that mostly waits: the engine's compilers cost more than they gain
// (about 12 MB PSS on Home and 25 MB under a busy log view, the compilers' code, their output and
// what they keep for it), while the interpreter keeps bridge round trips well under a millisecond
// and a flood of 5,000 log lines a second at 60 frames a second for 2% more of one core. No
// generated machine code also means less for a hostile page to aim at.
constexpr const char* kLeanScriptEngine[][2] = {
    {"JSC_largeHeapSize", "8388608"},
    {"JSC_useJIT", "false"},
};

// The names this process set (not those the user set): a launched browser must not inherit them.
std::vector<std::string>& set_here() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

namespace {
template <std::size_t N>
void set_unless_set(const char* const (&table)[N][2]) {
  for (const auto& [name, value] : table) {
    if (g_getenv(name)) continue;  // the user's own setting wins
    g_setenv(name, value, TRUE);
    set_here().emplace_back(name);
  }
}
}  // namespace

void prefer_lean_drawing() {
  set_unless_set(kLeanScriptEngine);
  // GL compositing asked for (bench and trouble-shooting runs): the driver is needed after all.
  if (g_getenv("WEBKIT_FORCE_COMPOSITING_MODE")) return;
  set_unless_set(kLeanDrawing);
}

GAppLaunchContext* launch_context_without_lean_drawing() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : set_here()) g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

bool render_device_hidden() { return g_strcmp0(g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/null") == 0; }

}  // namespace kivo::gtk
