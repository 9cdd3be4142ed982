// The program's start-up: builds the shell, runs the event loop, never returns. Implemented by the platform shell.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"

namespace kivo {

[[noreturn]] void run(int argc, char** argv);

// A command to the running instance (kivo-desktop --status, --connect, …): prints its answer and
// gives the exit code. Needs the session bus only, no display. Implemented by the platform shell.
int run_remote(const cli::Request& request, const std::vector<std::string>& args);

}  // namespace kivo
