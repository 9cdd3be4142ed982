// Runs external programs by argv (never through a shell), so tests can put stand-ins first on PATH.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kivo {

struct ProcessOutput {
  int exit_code = -1;      // exit status, or -1 when the program was ended by a signal
  int term_signal = 0;     // the signal that ended it, 0 otherwise
  bool timed_out = false;  // killed because it ran past RunOptions::timeout
  std::string out;         // captured standard output (empty unless captured)
  std::string err;         // captured standard error (empty unless captured)

  bool success() const { return exit_code == 0; }
};

struct RunOptions {
  bool capture_stdout = true;
  bool capture_stderr = true;
  std::optional<std::string> stdin_data;           // fed to standard input; /dev/null otherwise
  std::optional<std::chrono::milliseconds> timeout;  // the program is killed past this
};

// Starts argv[0] (looked up on PATH when it has no slash) and waits for it.
// Fails only when the program cannot be started at all.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// "prog arg1 arg2" for messages; arguments with blanks or quotes are single-quoted.
std::string describe_command(const std::vector<std::string>& argv);

}  // namespace kivo
