// Path checks of the helper: canonical paths, "is it inside the allowed directory", and which
// sing-box executables may run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/utf8.h"

namespace kivo::unix_main {

// The per-user data directory relative to the home directory.
#if defined(__APPLE__)
inline constexpr const char* kDataDirUnderHome = "Library/Application Support/dev.kivo.desktop";
#else
inline constexpr const char* kDataDirUnderHome = ".local/share/dev.kivo.desktop";
#endif

// `home` joined with the data directory (as text, not resolved).
std::string allowed_dir_for(const std::string& home);

// The parent and the last component of a path, read lexically ("/a/b/" has parent "/a" and name
// "b"); no parent when the path has no last component ("", "/").
struct PathParts {
  std::optional<std::string> parent;
  std::string file_name;
};
PathParts split_path(const std::string& path);

// Absolute path with every link, "." and ".." resolved; every component must exist.
// Error: "canonicalize {path}: {system message}".
Result<std::string> canonicalize_strict(const std::string& path);

// Whether `path` equals `dir` or lies below it, compared component by component.
bool is_within(const std::string& path, const std::string& dir);

// Canonicalises `path` (strictly) and `dir` (as is when that fails) and requires the first to lie
// within the second. Error: "path {path} is outside allowed dir {dir}" with both as passed in.
Status path_under_dir(const std::string& path, const std::string& dir);

// The executable may run only when its canonical path has an allowed name, lies in an allowed
// location, and cannot be changed by anyone but root. Gives the canonical path.
Result<std::string> validate_bin(const std::string& path);

// The same for a path the user's rights already resolved: refused with "binary path changed while
// it was checked: {path}" when root does not find the same canonical path (a link swapped in since),
// and judged as it stands, so no error names more than the user found.
Result<std::string> validate_resolved_bin(const std::string& resolved);

// The checks of validate_bin on a canonical path.
Result<std::string> validate_canonical_bin(const std::string& canonical);

// The file and every directory above it are owned by root and not writable by group or others
// (a root-owned sticky directory such as /tmp is accepted: others cannot rename or remove the
// root-owned entry in it). Error: "binary not trusted: {component} is writable by a non-root user".
Status check_trusted(const std::string& canonical_path);

}  // namespace kivo::unix_main
