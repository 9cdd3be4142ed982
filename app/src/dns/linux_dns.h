// Linux system DNS through systemd-resolved's resolvectl, on the link that carries the default route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dns/dns_tool.h"

namespace kivo::linux_dns {

// The first non-tunnel link of `ip route show default`.
// Error: "could not detect primary network service for DNS override".
Result<std::string> resolve_primary_service();

// True exactly when `resolvectl dns link` succeeds and lists only the tunnel address.
bool is_tun_dns_active(const std::string& link);

// resolvectl flush-caches; failures are ignored.
void flush_dns_cache();

// The link's servers now. Error: "resolvectl dns {link} failed" or "resolvectl dns: {system message}".
Result<std::vector<std::string>> get_dns_servers(const std::string& link);

// resolvectl dns link 172.19.0.2. Error: "resolvectl dns {link} 172.19.0.2 failed" or
// "resolvectl dns: {system message}".
Status set_tun_dns(const std::string& link);

// resolvectl revert link, which hands the link back to its network manager; when that does not
// bring back every server in `servers` (a manager that does not supply them again), they are
// set explicitly. Errors: "resolvectl revert {link} failed", "resolvectl revert: {system message}",
// "resolvectl dns {link} {servers} failed".
Status restore_dns(const std::string& link, const std::vector<std::string>& servers);

const DnsTool& tool();

// Parsers, exposed for tests.
std::optional<std::string> default_route_device(std::string_view ip_route_stdout);
std::vector<std::string> parse_resolvectl_dns_stdout(std::string_view text);

}  // namespace kivo::linux_dns
