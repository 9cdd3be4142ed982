/*
 * Locates the helper's state folder and reads or replaces the small files kept there;
 * read_small_file is also used to read /proc entries.
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/file.h"

namespace kivo::unix_main {

std::string state_dir() {
  const char* v = std::getenv("KIVO_HELPER_STATE_DIR");
  return v != nullptr && *v != '\0' ? v : "/var/lib/kivo";
}

Result<std::optional<std::string>> read_small_file(const std::string& path, std::size_t max) {
  // O_NOFOLLOW makes a final link fail to open with an error, and O_NONBLOCK keeps opening a FIFO
  // from waiting on a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err(std::generic_category().message(errno));
  }
  std::string out;
  char buf[4096];
  int error = 0;
  // One byte beyond `max` tells a file over the limit.
  while (out.size() <= max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error != 0) return err(std::generic_category().message(error));
  if (out.size() > max) return err("too large");
  return std::optional<std::string>(std::move(out));
}

Status write_state_file(const std::string& dir, const std::string& name, std::string_view text) {
  // An existing folder is accepted as it is; only a newly made one gets 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(std::generic_category().message(errno));
  return write_file_atomically(dir + "/" + name, text, 0600);
}

}  // namespace kivo::unix_main
