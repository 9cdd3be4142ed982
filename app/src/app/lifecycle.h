// What the application does when the shell is ready, when it is asked to quit, and on the final exit.
#pragma once

#include "app/shell.h"

namespace kivo::lifecycle {

// The set-up hook: runs once on the event-loop thread when the shell is ready. Always succeeds.
void on_setup(Shell& app);

// Quit, however asked (the tray's "Quit", the interface's "Quit Kivo", Ctrl+Q, the application's
// "quit" action, an end signal): a runtime task stops the VPN session, then asks the shell to exit
// with 0. Returns at once.
void quit(Shell& app);

// The final-exit hook: the event loop has ended and the process is about to exit.
void on_exit(Shell& app);

}  // namespace kivo::lifecycle
