#include "paths.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace kivo::unix_main {
namespace {

// The development checkout keeps sing-box under "app/binaries/" (the backend's source folder is
// "app"); "build" is the build output folder of a checkout.
constexpr std::string_view kSourceFolder = "app";
constexpr std::string_view kBuildFolder = "build";

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool allowlisted(std::string_view p) {
  auto has = [&p](std::string_view needle) { return p.find(needle) != std::string_view::npos; };
  const std::string source_bins = "/" + std::string(kSourceFolder) + "/binaries/";
  const std::string build = "/" + std::string(kBuildFolder) + "/";
  return has("/Contents/") || has("/binaries/sing-box") || has(source_bins) || has("/usr/lib/kivo/sing-box") ||
         has(build + "debug/sing-box") || has(build + "release/sing-box") ||
         (has(build) && (has("/debug/sing-box") || has("/release/sing-box")));
}

}  // namespace

std::string allowed_dir_for(const std::string& home) {
  if (!home.empty() && home.back() == '/') return home + kDataDirUnderHome;
  return home + "/" + kDataDirUnderHome;
}

PathParts split_path(const std::string& path) {
  auto parts = components(path);
  if (parts.empty()) return {std::nullopt, ""};
  std::string parent = path.starts_with("/") ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += parts[i];
  }
  return {parent, std::string(parts.back())};
}

Result<std::string> canonicalize_strict(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return err("canonicalize " + path + ": " + std::generic_category().message(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_within(const std::string& path, const std::string& dir) {
  auto p = components(path);
  auto d = components(dir);
  if (path.starts_with("/") != dir.starts_with("/") || d.size() > p.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (p[i] != d[i]) return false;
  return true;
}

Status path_under_dir(const std::string& path, const std::string& dir) {
  KIVO_TRY(std::string canonical, canonicalize_strict(path));
  auto canonical_dir = canonicalize_strict(dir);
  if (is_within(canonical, canonical_dir ? *canonical_dir : dir)) return {};
  return err("path " + path + " is outside allowed dir " + dir);
}

Result<std::string> validate_bin(const std::string& path) {
  KIVO_TRY(std::string canonical, canonicalize_strict(path));
  return validate_canonical_bin(canonical);
}

Result<std::string> validate_resolved_bin(const std::string& resolved) {
  // Resolved again as root only to see that nothing was swapped in since: no answer names what
  // root's resolution found.
  auto canonical = canonicalize_strict(resolved);
  if (!canonical || *canonical != resolved) return err("binary path changed while it was checked: " + resolved);
  return validate_canonical_bin(resolved);
}

Result<std::string> validate_canonical_bin(const std::string& canonical) {
  std::string name = split_path(canonical).file_name;
  if (!is_valid_utf8(name)) name.clear();
  if (!(name == "sing-box" || (name.size() >= 9 && name.starts_with("sing-box-"))))
    return err("binary name not allowed: " + name);
  if (!allowlisted(canonical)) return err("binary path not allowlisted: " + canonical);
  KIVO_CHECK(check_trusted(canonical));
  return canonical;
}

Status check_trusted(const std::string& canonical_path) {
  // From the file up to the root: the first component a non-root user could change is named.
  std::string p = canonical_path;
  bool is_file = true;
  for (;;) {
    struct stat st;
    bool ok = lstat(p.c_str(), &st) == 0 && st.st_uid == 0 && !S_ISLNK(st.st_mode);
    if (ok && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) ok = !is_file && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (!ok) return err("binary not trusted: " + p + " is writable by a non-root user");
    if (p == "/") return {};
    is_file = false;
    auto parent = split_path(p).parent;
    p = parent && !parent->empty() ? *parent : "/";
  }
}

}  // namespace kivo::unix_main
