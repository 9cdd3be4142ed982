// "Start at login": the XDG autostart entry that starts kivo-desktop hidden when the user logs in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kivo::autostart {

// One argument of an Exec line as the Desktop Entry Specification wants it: quoted where it holds
// a reserved character (with ", `, $ and \ escaped inside the quotes), % doubled, and written as a
// string value (\ as \\, line breaks and tabs as \n, \r, \t). Error for text that is not UTF-8
// or holds another control character, which no Exec line can carry.
Result<std::string> exec_argument(std::string_view arg);

// The entry that starts `program` with "--hidden".
Result<std::string> entry_text(const std::filesystem::path& program);

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, or ~/.config/autostart/… when that variable is
// unset, empty or relative (as the Base Directory Specification says); `home` is $HOME.
Result<std::filesystem::path> entry_path(const char* xdg_config_home, const char* home);
// The same from this process's environment.
Result<std::filesystem::path> entry_path();

// The installed program now running (/proc/self/exe).
Result<std::filesystem::path> running_program();

// Whether the entry exists.
bool enabled(const std::filesystem::path& entry);
// Writes the entry for `program` (atomically; the folder made if missing) or removes it; removing
// one that is not there succeeds.
Status set_enabled(const std::filesystem::path& entry, bool on, const std::filesystem::path& program);

}  // namespace kivo::autostart
