#include "resolver/resolv_conf_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/file.h"

namespace kivo::helper_dns {
namespace {
namespace fs = std::filesystem;

// Under state_dir: the original's bytes or link target, and what the helper wrote.
constexpr const char* kSavedFile = "resolv.conf.saved";
constexpr const char* kSavedLink = "resolv.conf.saved-link";
constexpr const char* kOursFile = "resolv.conf.ours";

std::string at(const DnsPaths& p, const char* name) { return p.state_dir + "/" + name; }

// Regular files only (the saved copies, /etc/resolv.conf): a FIFO or device planted there is not
// waited on. Close-on-exec, like every descriptor of the helper.
std::optional<std::string> read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Puts `tmp` in the place of `path` in one step and checks what it took the place of: still the
// helper's own file, or someone else's write that landed after the last look, which is put back.
// Without the exchange (an old kernel, another file system) a plain rename, as before.
Result<bool> exchange_if_ours(const std::string& tmp, const std::string& path, const std::string& ours) {
#if defined(RENAME_EXCHANGE)
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    auto was = read_all(tmp);
    if (was && *was == ours) {
      ::unlink(tmp.c_str());
      return true;
    }
    // Theirs: back in its place.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
      int error = errno;
      return err(std::strerror(error));
    }
    ::unlink(tmp.c_str());
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) {
    int error = errno;
    ::unlink(tmp.c_str());
    return err(std::strerror(error));
  }
#endif
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(tmp.c_str());
    return err(std::strerror(error));
  }
  return true;
}

Status ensure_state_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  // Root-only: the saved copy decides what root writes back into /etc.
  if (::chmod(dir.c_str(), 0700) != 0) return err(std::strerror(errno));
  return {};
}

void forget_saved(const DnsPaths& p) {
  for (const char* name : {kSavedFile, kSavedLink, kOursFile}) ::unlink(at(p, name).c_str());
}

}  // namespace

std::string tunnel_resolv_conf(const std::string& server) {
  return "# kivo-vpn-helper: DNS goes through the tunnel while connected; the previous file is put back after.\n"
         "nameserver " +
         server + "\n";
}

bool resolv_conf_saved(const DnsPaths& paths) {
  struct stat st;
  return ::lstat(at(paths, kOursFile).c_str(), &st) == 0;
}

bool resolv_conf_is_ours(const DnsPaths& paths) {
  struct stat st;
  if (::lstat(paths.resolv_conf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto ours = read_all(at(paths, kOursFile));
  auto now = read_all(paths.resolv_conf);
  return ours && now && *ours == *now;
}

Status resolv_conf_replace(const DnsPaths& paths, const std::string& server) {
  const std::string text = tunnel_resolv_conf(server);
  auto fail_save = [&](const std::string& e) { return err("save " + paths.resolv_conf + ": " + e); };
  if (auto made = ensure_state_dir(paths.state_dir); !made) return fail_save(made.error());

  if (!(resolv_conf_saved(paths) && resolv_conf_is_ours(paths))) {
    forget_saved(paths);
    std::error_code ec;
    if (fs::is_symlink(paths.resolv_conf, ec)) {
      auto target = fs::read_symlink(paths.resolv_conf, ec);
      if (ec) return err("save " + paths.resolv_conf + ": " + ec.message());
      if (auto s = write_file_atomically(at(paths, kSavedLink), target.string(), 0600); !s) return fail_save(s.error());
    } else {
      // A missing file is saved as missing: neither copy exists, and the restore removes ours.
      if (auto before = read_all(paths.resolv_conf))
        if (auto s = write_file_atomically(at(paths, kSavedFile), *before, 0600); !s) return fail_save(s.error());
    }
    // Written last: its presence says a complete copy is saved.
    if (auto s = write_file_atomically(at(paths, kOursFile), text, 0600); !s) return fail_save(s.error());
  }
  if (auto s = write_file_atomically(paths.resolv_conf, text, 0644); !s)
    return err("write " + paths.resolv_conf + ": " + s.error());
  return {};
}

Result<Restore> resolv_conf_restore(const DnsPaths& paths) {
  if (!resolv_conf_saved(paths)) return Restore::Nothing;
  if (!resolv_conf_is_ours(paths)) {
    forget_saved(paths);
    return Restore::LeftChanged;
  }
  auto ours = read_all(at(paths, kOursFile));
  if (!ours) return err("restore " + paths.resolv_conf + ": the helper's copy cannot be read");
  // The original is made beside the file, then exchanged with it in one step.
  const std::string tmp = paths.resolv_conf + ".kivo-restore";
  ::unlink(tmp.c_str());
  Result<bool> put = false;
  if (auto link = read_all(at(paths, kSavedLink))) {
    put = ::symlink(link->c_str(), tmp.c_str()) == 0 ? exchange_if_ours(tmp, paths.resolv_conf, *ours)
                                                    : Result<bool>(err(std::strerror(errno)));
  } else if (auto saved = read_all(at(paths, kSavedFile))) {
    auto written = write_file_atomically(tmp, *saved, 0644);
    put = written ? exchange_if_ours(tmp, paths.resolv_conf, *ours) : Result<bool>(err(written.error()));
  } else {
    // The original was missing: ours goes, unless it was just replaced.
    put = true;
    if (resolv_conf_is_ours(paths) && ::unlink(paths.resolv_conf.c_str()) != 0) put = err(std::strerror(errno));
  }
  if (!put) return err("restore " + paths.resolv_conf + ": " + put.error());
  forget_saved(paths);
  return *put ? Restore::Restored : Restore::LeftChanged;
}

}  // namespace kivo::helper_dns
