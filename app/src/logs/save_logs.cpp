#include "logs/save_logs.h"

#include <ctime>
#include <filesystem>

#include "app/shell.h"
#include "core/file.h"

namespace kivo {

std::string saved_log_name(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char name[64];
  std::strftime(name, sizeof name, "kivo-logs-%Y%m%d-%H%M%S.txt", &local);
  return name;
}

Result<std::optional<std::string>> save_logs(Shell& app, std::string_view text, std::chrono::system_clock::time_point now) {
  if (text.size() > kMaxSavedLogBytes) return err("save logs: the log text is too large");
  auto chosen = app.choose_save_path(saved_log_name(now));
  if (!chosen) return err("save logs: " + chosen.error());
  if (!*chosen) return std::optional<std::string>{};
  const std::filesystem::path& path = **chosen;
  if (!path.is_absolute()) return err("save logs: not an absolute path: " + path.string());
  // Readable by the user only: the log names the sites visited.
  if (auto written = write_file_atomically(path.string(), text, 0600); !written)
    return err("save logs: " + path.string() + ": " + written.error());
  return std::optional<std::string>{path.string()};
}

}  // namespace kivo
