// How the helper points the system's DNS at the tunnel: the method chosen from what the system runs.
#pragma once

#include <string>

namespace kivo::helper_dns {

enum class DnsMethod {
  Resolved,        // systemd-resolved, on the tunnel's own link over D-Bus
  Resolvconf,      // `resolvconf -a <link>` (the resolvconf program of a system without resolved)
  ResolvConfFile,  // /etc/resolv.conf replaced, its copy saved and put back at the end
};

// What decides the method; detect_environment reads it from the running system.
struct DnsEnvironment {
  bool resolved_on_bus = false;     // org.freedesktop.resolve1 has an owner on the system bus
  bool resolv_conf_is_stub = false; // /etc/resolv.conf sends lookups to resolved (stub or its copy)
  bool has_resolvconf = false;      // a resolvconf program that is not resolved's own shim
};

// Resolved only when it runs and the system's lookups go through it: a resolved that nobody asks
// would hold the tunnel's DNS for nothing.
DnsMethod choose_method(const DnsEnvironment& env);

const char* method_name(DnsMethod method);

// Paths the helper changes, overridable through its environment for tests (root sets it).
struct DnsPaths {
  std::string resolv_conf = "/etc/resolv.conf";  // KIVO_HELPER_RESOLV_CONF
  std::string state_dir;                         // the helper's state folder: the saved copy, root-only
};
DnsPaths paths_from_env();

// The resolv.conf text of resolved's stub or its uplink copy: every nameserver line names
// 127.0.0.53 (or 127.0.0.54), or the file is a link into /run/systemd/resolve/.
bool is_resolved_resolv_conf(const std::string& path);

DnsEnvironment detect_environment(const DnsPaths& paths);

}  // namespace kivo::helper_dns
