#include "app/lifecycle.h"

#include "runtime/runtime.h"
#include "session/controller.h"
#include "window/window.h"

namespace kivo::lifecycle {

void on_setup(Shell& app) {
  // Without a tray the application still runs; the error has nowhere useful to go.
  (void)build_tray(app);
  // Adopt a sing-box left running by an earlier run, or undo a DNS override a crash left.
  reconcile_helper_vpn(app);
}

void quit(Shell& app) {
  runtime::spawn([&app] {
    // The exit happens even when the stop fails (a poisoned lock, say).
    (void)stop_vpn(app);
    app.exit(0);
  });
}

void on_exit(Shell& app) {
  teardown_helper_vpn(app);
}

}  // namespace kivo::lifecycle
