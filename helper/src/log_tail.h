// The end of sing-box's log, returned with a failed start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "user_ops.h"

namespace kivo::unix_main {

inline constexpr std::size_t kLogTailBytes = 4096;

// The text of the log's last bytes: starts at the first character boundary (a cut inside a
// multi-byte character drops only that character's remaining bytes), trimmed at both ends.
// None when nothing is left or the bytes are not UTF-8.
std::optional<std::string> tail_text(std::string_view last_bytes);

// The last 4096 bytes of the log file, read with the user's rights, as tail_text.
std::optional<std::string> tail_log(const UserIds& user, const std::string& path);

}  // namespace kivo::unix_main
