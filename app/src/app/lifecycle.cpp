#include "app/lifecycle.h"

#include "core/runtime.h"
#include "window/window.h"

namespace kivo::lifecycle {

void on_setup(Shell& app) {
  // Without a tray the application still runs; the error has nowhere useful to go.
  (void)build_tray(app);
  // Extension point: the session reconciliation (`reconcile_helper_vpn(app)`) runs here,
  // after the tray, once the session controller exists.
}

void quit(Shell& app) {
  runtime::spawn([&app] {
    // Extension point: the complete `stop_vpn` command logic runs here with `app`, its result
    // ignored, once the session controller exists. The exit happens even when the stop fails.
    app.exit(0);
  });
}

void on_exit(Shell& app) {
  (void)app;
  // Extension point: `teardown_helper_vpn(app)` runs here once the session controller exists.
}

}  // namespace kivo::lifecycle
