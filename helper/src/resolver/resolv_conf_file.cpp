#include "resolver/resolv_conf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/file.h"

namespace kivo::helper_dns {
namespace {
namespace fs = std::filesystem;

// Under state_dir: the original's bytes or link target, and what the helper wrote.
constexpr const char* kSavedFile = "resolv.conf.saved";
constexpr const char* kSavedLink = "resolv.conf.saved-link";
constexpr const char* kOursFile = "resolv.conf.ours";

std::string at(const DnsPaths& p, const char* name) { return p.state_dir + "/" + name; }

std::optional<std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status link_atomic(const std::string& path, const std::string& target) {
  std::string tmp = path + ".kivo-tmp";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(tmp.c_str());
    return err(std::strerror(error));
  }
  return {};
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
  Status put;
  if (auto link = read_all(at(paths, kSavedLink))) {
    put = link_atomic(paths.resolv_conf, *link);
  } else if (auto saved = read_all(at(paths, kSavedFile))) {
    put = write_file_atomically(paths.resolv_conf, *saved, 0644);
  } else if (::unlink(paths.resolv_conf.c_str()) != 0) {
    put = err(std::strerror(errno));
  }
  if (!put) return err("restore " + paths.resolv_conf + ": " + put.error());
  forget_saved(paths);
  return Restore::Restored;
}

}  // namespace kivo::helper_dns
