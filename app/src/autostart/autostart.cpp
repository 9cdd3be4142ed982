/*
 * Writes and removes the XDG autostart entry that starts the running program with --hidden.
 * exec_argument turns the program path into one Exec argument in two passes: the Exec quoting
 * first, then the string-value escapes. entry_text wraps that argument in the entry's text, and
 * entry_path picks the file under the XDG config folder, falling back to HOME or the user
 * database. set_enabled takes both the entry path and the program, which callers get from
 * entry_path and running_program.
 */
#include "autostart/autostart.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "config/build_config.h"
#include "core/file.h"
#include "core/utf8.h"

namespace kivo::autostart {
namespace {

namespace fs = std::filesystem;

// The characters that oblige an Exec argument to be quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// An empty argument is quoted too, so it stays one empty argument instead of vanishing between
// spaces.
bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
}

}  // namespace

Result<std::string> exec_argument(std::string_view arg) {
  if (!is_valid_utf8(arg)) return err("not UTF-8");
  for (unsigned char c : arg) {
    // Tab, newline and carriage return get through here because the string-value pass below
    // escapes them; every other byte below 0x20, and DEL, is refused.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return err("holds a control character");
  }
  // The quoting of the Exec key first.
  std::string quoted;
  const bool quote = needs_quotes(arg);
  if (quote) quoted += '"';
  for (char c : arg) {
    // Only these four are escaped inside quotes; other reserved characters, such as a space or
    // ';', are made literal by the quotes alone. For "/home/a/$HOME/kivo" this pass gives
    // "/home/a/\$HOME/kivo" inside quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent, not a field code
    quoted += c;
  }
  if (quote) quoted += '"';
  // Then the escapes of any string value, which a reader undoes before the quoting.
  std::string value;
  // Doubles every backslash, including those added above, so \$ becomes \\$ and a lone backslash
  // in the path ends up as four; a newline becomes the two characters \n, which keeps the Exec
  // line on one line.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

Result<std::string> entry_text(const fs::path& program) {
  auto exec = exec_argument(program.string());
  if (!exec) return err("the program's path cannot be started from a desktop entry: " + exec.error());
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Name=" + config::kProductName + "\n"
         "Comment=Starts Kivo in the tray at login\n"
         "Exec=" + *exec + " --hidden\n"
         "Icon=" + config::kIdentifier + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<fs::path> entry_path(const char* xdg_config_home, const char* home) {
  fs::path base;
  // An empty or relative XDG_CONFIG_HOME is treated as unset, and a relative HOME is refused
  // rather than resolved against the current folder.
  if (xdg_config_home && *xdg_config_home && fs::path(xdg_config_home).is_absolute()) {
    base = xdg_config_home;
  } else if (home && *home && fs::path(home).is_absolute()) {
    base = fs::path(home) / ".config";
  } else {
    return err("no home folder to keep the autostart entry in");
  }
  return base / "autostart" / (std::string(config::kIdentifier) + ".desktop");
}

Result<fs::path> entry_path() {
  const char* home = std::getenv("HOME");
  // Declared outside the branch so that the pointer taken from it below stays valid through the
  // call at the end; when the user database has no entry it stays empty, and the overload reports
  // that there is no home folder.
  std::string from_passwd;
  if (!home || !*home) {
    // Started without HOME (a bare session): the user database knows the folder.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) from_passwd = pw->pw_dir;
    home = from_passwd.c_str();
  }
  return entry_path(std::getenv("XDG_CONFIG_HOME"), home);
}

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err("find the running program: " + ec.message());
  return self;
}

bool enabled(const fs::path& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry, ec);
}

Status set_enabled(const fs::path& entry, bool on, const fs::path& program) {
  std::error_code ec;
  if (!on) {
    // remove returns false with no error when the entry is absent, and that counts as success.
    if (!fs::remove(entry, ec) && ec) return err("remove " + entry.string() + ": " + ec.message());
    return {};
  }
  KIVO_TRY(std::string text, entry_text(program));
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return err("create " + entry.parent_path().string() + ": " + ec.message());
  auto written = write_file_atomically(entry.string(), text, 0644);
  if (!written) return err("write " + entry.string() + ": " + written.error());
  return {};
}

}  // namespace kivo::autostart
