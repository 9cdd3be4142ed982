// Commands from `kivo-desktop --status/--connect/…` run by the running instance. Show and Quit are
// the shell's own; the rest go to the interface (the event "remote-command"), which decides how to
// connect as it does for a click, and answers with the command remote_command_reply. Each command
// is answered once: by the interface, or by its time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/json.h"

namespace kivo {
class Shell;
}

namespace kivo::remote {

using Reply = std::function<void(const cli::Outcome&)>;

// Runs one command line received from another start: `args` as it gave them (after the program's
// name). `reply` is called exactly once, on any thread; `quit` after the reply for --quit.
void run(Shell& app, const std::vector<std::string>& args, Reply reply, const std::function<void()>& show,
         const std::function<void()>& quit);

// remote_command_reply {"id", "answer"}: false when no command waits under that id (answered or
// timed out already).
bool answer(std::uint64_t id, const Json& answer);

// What waits for the interface, for an interface that starts listening late (a start by --connect):
// [{"id", "command", …}] in the order they came.
Json pending();

}  // namespace kivo::remote
