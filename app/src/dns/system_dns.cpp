#include "dns/system_dns.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "dns/macos_dns.h"
#include "logs/log_ring.h"

namespace kivo {
namespace {

constexpr int kNoOverride = -1;
std::atomic<int> backend_override{kNoOverride};

const DnsTool& tool_for(DnsBackend) { return macos_dns::tool(); }

bool holds_tun_address(const DnsTool& tool, const std::string& service) {
  auto servers = tool.dns_servers(service);
  return servers.ok() && is_only_tun_address(*servers);
}

}  // namespace

DnsBackend choose_dns_backend(const DnsEnvironment& env) {
  if (env.apple) return DnsBackend::Networksetup;
  return DnsBackend::Helper;
}

DnsEnvironment detect_dns_environment() {
  DnsEnvironment env;
#if defined(__APPLE__)
  env.apple = true;
#endif
  return env;
}

DnsBackend current_dns_backend() {
  int forced = backend_override.load(std::memory_order_acquire);
  if (forced != kNoOverride) return static_cast<DnsBackend>(forced);
  return choose_dns_backend(detect_dns_environment());
}

void set_dns_backend_override(std::optional<DnsBackend> backend) {
  backend_override.store(backend ? static_cast<int>(*backend) : kNoOverride, std::memory_order_release);
}

Result<std::string> resolve_primary_service() {
  auto backend = current_dns_backend();
  if (backend != DnsBackend::Helper) return tool_for(backend).resolve_primary_service();
  return std::string("system");
}

bool is_tun_dns_active(const std::string& service) {
  auto backend = current_dns_backend();
  return backend != DnsBackend::Helper && holds_tun_address(tool_for(backend), service);
}

Status apply_tun_dns_logged(Shell& app, const std::string& service) {
  auto backend = current_dns_backend();
  if (backend == DnsBackend::Helper) return {};
  const DnsTool& tool = tool_for(backend);
  auto fail = [&](Error e) -> Status {
    push_app_log(app, "error", "DNS override failed for " + service + ": " + e.text);
    return e;
  };

  // Remember what the service had, so that the restore gives it back, also after a crash. A
  // service already on the tunnel address keeps the record made when it was first overridden.
  if (auto before = tool.dns_servers(service); before.ok() && !is_only_tun_address(*before)) {
    DnsServersRecord record{service, {}};
    for (const auto& s : *before)
      if (s != kTunDnsAddress && is_plausible_dns_server(s)) record.servers.push_back(s);
    if (auto saved = save_dns_servers_record(app, record); !saved) return fail(std::move(saved).take_error());
  }

  if (auto set = tool.set_tun_dns(service); !set) return fail(std::move(set).take_error());
  tool.flush_dns_cache();
  push_app_log(app, "info", "DNS override " + service + " → " + kTunDnsAddress);
  if (!holds_tun_address(tool, service))
    push_app_log(app, "warn", "DNS override applied but " + service + " is not using " + kTunDnsAddress);
  return {};
}

Status clear_tun_dns_logged(Shell& app, const std::string& service) {
  auto backend = current_dns_backend();
  if (backend == DnsBackend::Helper) return {};
  const DnsTool& tool = tool_for(backend);
  std::vector<std::string> servers;
  if (auto record = load_dns_servers_record(app); record && record->service == service) servers = record->servers;

  if (auto restored = tool.restore_dns(service, servers); !restored) {
    push_app_log(app, "error", "DNS clear failed for " + service + ": " + restored.error());
    return restored;
  }
  tool.flush_dns_cache();
  if (servers.empty())
    push_app_log(app, "info", "DNS cleared on " + service + " (DHCP)");
  else
    push_app_log(app, "info", "DNS restored on " + service + " to " + join(servers, ", "));
  if (holds_tun_address(tool, service))
    push_app_log(app, "warn", "DNS clear reported ok but " + service + " still has " + kTunDnsAddress);
  return {};
}

Result<bool> clear_tun_dns_if_active_logged(Shell& app, const std::string& service) {
  auto backend = current_dns_backend();
  if (backend == DnsBackend::Helper) return false;
  auto now = tool_for(backend).dns_servers(service);
  if (!now.ok()) {
    push_app_log(app, "error", "DNS clear failed for " + service + ": " + now.error());
    return std::move(now).take_error();
  }
  if (!is_only_tun_address(*now)) return false;
  KIVO_CHECK(clear_tun_dns_logged(app, service));
  return true;
}

}  // namespace kivo
