/*
 * Replaces a file in one step by writing and syncing a temporary sibling and renaming it over the
 * target; every failure after the open removes the temporary and returns the system's error text.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo {

Status write_file_atomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + ".kivo-tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return err(std::strerror(errno));
  // The umask can narrow the mode given to open, so fchmod sets it exactly.
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  while (error == 0 && !content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    return err(std::strerror(error));
  }
  return {};
}

}  // namespace kivo
