// Replacing a file whole: readers see the old or the new content, never half of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace kivo {

// Writes `content` to "{path}.kivo-tmp" (created anew with `mode`, never through a link), syncs it
// and renames it over `path`. On failure nothing is left beside `path`; the error is the system's
// message.
Status write_file_atomically(const std::string& path, std::string_view content, mode_t mode);

}  // namespace kivo
