// How an address of the interface's own scheme maps onto the embedded files, and their media types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The file of the embedded interface that a request path names ("/" is "index.html"), relative and
// without a leading slash; none for paths that try to step outside (".." segments, NUL, backslash).
// Query and fragment are ignored; %XX escapes are decoded.
std::optional<std::string> asset_file_for(std::string_view request_path);

// The Content-Type of an embedded file, by its extension; text types carry "charset=utf-8".
std::string mime_type_for(std::string_view file);

}  // namespace kivo
