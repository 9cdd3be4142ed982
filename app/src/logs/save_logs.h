// "Save…" of the Logs screen: the interface's redacted log text written to a file the user picks.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kivo {

class Shell;

// The buffer the screen holds is 1000 lines; anything far beyond that is not a log of ours.
inline constexpr std::size_t kMaxSavedLogBytes = 16 * 1024 * 1024;

// "kivo-logs-YYYYMMDD-HHMMSS.txt" in local time: the name the save dialog offers.
std::string saved_log_name(std::chrono::system_clock::time_point now);

// Asks the shell where to save, then writes `text` there readable by the user only (it names
// the sites visited), replacing the file only once the whole text is on disk. Gives the path,
// or none when the user cancelled. Errors: "save logs: {reason}".
Result<std::optional<std::string>> save_logs(Shell& app, std::string_view text,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kivo
