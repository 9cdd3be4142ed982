// The system DNS override as the session controller uses it, the same calls on every platform.
//
// The controller pins a service (dns_pin.h), applies the override after sing-box started, and
// gives the service back when the session ends. A service is given back only while it still holds
// the tunnel address (clear_tun_dns_if_active_logged), so a service Kivo never changed, or one the
// user re-configured while connected, keeps what it has. That is macOS (networksetup). On Linux the
// helper sets DNS on the tunnel's own link and says so in its answers: the application changes no
// link, runs no DNS tool and keeps no pin there (the Helper backend, where these calls do nothing).
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "dns/dns_pin.h"
#include "dns/dns_tool.h"

namespace kivo {

class Shell;

enum class DnsBackend { Networksetup, Helper };

// What decides the backend; detect_dns_environment reads it from the running system.
struct DnsEnvironment {
  bool apple = false;  // built for macOS
};

DnsBackend choose_dns_backend(const DnsEnvironment& env);
DnsEnvironment detect_dns_environment();
// The backend in force: the override when set, else choose_dns_backend(detect_dns_environment()).
DnsBackend current_dns_backend();
// Tests only: forces a backend (none: detect again).
void set_dns_backend_override(std::optional<DnsBackend> backend);

// The service whose DNS a connect overrides.
// Error: "could not detect primary network service for DNS override". With the Helper backend it
// is "system" and never fails, since nothing will be changed here.
Result<std::string> resolve_primary_service();

// True exactly when the service's one DNS server is the tunnel address.
bool is_tun_dns_active(const std::string& service);

// Records the servers the service has (dns-servers.txt, unless it already holds the tunnel
// address), then points it at the tunnel address, flushes the caches and logs.
// Errors: "networksetup -setdnsservers {service} 172.19.0.2 failed", "networksetup setdnsservers: {e}"
// (resolvectl's on Linux), "record DNS servers: {e}"; each is logged as "DNS override failed for {}: {}".
Status apply_tun_dns_logged(Shell& app, const std::string& service);

// Gives the service back the servers recorded for it, or its automatic ones ("Empty") when none
// are recorded; flushes the caches and logs "DNS cleared on {} (DHCP)" or "DNS restored on {} to {}".
// Errors: "networksetup -setdnsservers {service} Empty failed" and the like, each logged as
// "DNS clear failed for {}: {}". Changes the service unconditionally: the session controller's
// teardown, reconciliation and failed starts use clear_tun_dns_if_active_logged instead.
Status clear_tun_dns_logged(Shell& app, const std::string& service);

// clear_tun_dns_logged only while the service holds the tunnel address. True when it was given
// back, false when it was left alone (not Kivo's override, or no DNS tool). An error (its servers
// could not be read, or the restore failed; logged as "DNS clear failed for {}: {}") means the
// override may still be in place: keep the pin so that a later teardown or reconciliation retries.
Result<bool> clear_tun_dns_if_active_logged(Shell& app, const std::string& service);

}  // namespace kivo
