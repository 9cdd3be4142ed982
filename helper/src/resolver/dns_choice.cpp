#include "resolver/dns_choice.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "resolver/resolved.h"
#include "state_file.h"

namespace kivo::helper_dns {
namespace fs = std::filesystem;

DnsMethod choose_method(const DnsEnvironment& env) {
  if (env.resolved_on_bus && env.resolv_conf_is_stub) return DnsMethod::Resolved;
  if (env.has_resolvconf) return DnsMethod::Resolvconf;
  return DnsMethod::ResolvConfFile;
}

const char* method_name(DnsMethod method) {
  switch (method) {
    case DnsMethod::Resolved: return "systemd-resolved";
    case DnsMethod::Resolvconf: return "resolvconf";
    case DnsMethod::ResolvConfFile: return "resolv.conf";
  }
  return "?";
}

DnsPaths paths_from_env() {
  DnsPaths p;
  if (const char* v = std::getenv("KIVO_HELPER_RESOLV_CONF"); v && *v) p.resolv_conf = v;
  p.state_dir = unix_main::state_dir();
  return p;
}

bool is_resolved_resolv_conf(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto target = fs::read_symlink(path, ec).string();
    if (target.find("/run/systemd/resolve/") != std::string::npos ||
        target.find("../run/systemd/resolve/") != std::string::npos)
      return true;
  }
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (value != "127.0.0.53" && value != "127.0.0.54") return false;
    any = true;
  }
  return any;
}

namespace {

// Debian's systemd-resolved ships `resolvconf` as a link to resolvectl; that one needs resolved.
bool has_plain_resolvconf() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / "resolvconf";
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        auto real = fs::canonical(candidate, ec);
        return ec || real.filename() != "resolvectl";
      }
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

DnsEnvironment detect_environment(const DnsPaths& paths) {
  DnsEnvironment env;
  auto owned = resolved_on_bus();
  env.resolved_on_bus = owned.ok() && *owned;
  env.resolv_conf_is_stub = is_resolved_resolv_conf(paths.resolv_conf);
  env.has_resolvconf = has_plain_resolvconf();
  return env;
}

}  // namespace kivo::helper_dns
