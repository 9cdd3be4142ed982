// The helper's state folder, root's alone, and the small files it keeps there (and reads in /proc).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kivo::unix_main {

// KIVO_HELPER_STATE_DIR (tests; only root sets the helper's environment) or /var/lib/kivo.
std::string state_dir();

// A file read whole, never through a link and without waiting on a FIFO; none when it is absent.
// Errors: "too large" beyond `max` bytes, else the system's message.
Result<std::optional<std::string>> read_small_file(const std::string& path, std::size_t max);

// `dir`/`name` replaced whole with `text` (0600), `dir` made 0700 when missing.
Status write_state_file(const std::string& dir, const std::string& name, std::string_view text);

}  // namespace kivo::unix_main
