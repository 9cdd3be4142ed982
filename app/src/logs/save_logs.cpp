#include "logs/save_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "app/shell.h"

namespace kivo {
namespace {

std::string sys_message(int e) { return std::generic_category().message(e); }

// Writes through a temporary file beside the target and renames it over, so a failure midway
// leaves whatever was there before.
Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  std::string temp = path.string() + ".part-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return err(path.string() + ": " + sys_message(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err(path.string() + ": " + sys_message(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(path.string() + ": " + sys_message(e));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(path.string() + ": " + sys_message(e));
  }
  return {};
}

}  // namespace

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
  if (auto written = write_private_file(path, text); !written) return err("save logs: " + written.error());
  return std::optional<std::string>{path.string()};
}

}  // namespace kivo
