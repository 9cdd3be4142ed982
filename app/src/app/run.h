// The program's start-up: builds the shell, runs the event loop, never returns. Implemented by the platform shell.
#pragma once

namespace kivo {

[[noreturn]] void run(int argc, char** argv);

}  // namespace kivo
