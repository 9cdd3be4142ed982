// Log lines of the sing-box stand-in, formatted as sing-box formats them with colours off.
#pragma once

#include <string>

namespace kivo::stub {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

struct LogOptions {
  bool disabled = false;
  Level level = Level::kInfo;   // sing-box's default
  bool timestamp = false;       // "+0000 2026-12-15 12:00:00 INFO …" instead of "INFO[0000] …"
  std::string output;           // a file instead of standard output
};

// Sets up the log; false (with errno set) when the output file cannot be opened.
bool open_log(const LogOptions& options);
// One line; thread-safe. Lines below the configured level are dropped.
void log(Level level, const std::string& message);
// A line that ignores the configured level and options (failures before the log is set up).
void log_early(Level level, const std::string& message);

}  // namespace kivo::stub
