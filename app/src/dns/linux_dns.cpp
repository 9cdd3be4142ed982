#include "dns/linux_dns.h"

#include <algorithm>
#include <sstream>

#include "core/process.h"
#include "core/utf8.h"

namespace kivo::linux_dns {
namespace {

constexpr const char* kNoService = "could not detect primary network service for DNS override";

std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Status run_resolvectl(const std::vector<std::string>& args, const std::string& failed_text) {
  std::vector<std::string> argv = {"resolvectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv);
  if (!r.ok()) return err("resolvectl " + args[0] + ": " + start_failure_message(r.error(), "resolvectl"));
  if (!r->success()) return err(failed_text);
  return {};
}

}  // namespace

std::optional<std::string> default_route_device(std::string_view ip_route_stdout) {
  for (auto line : split_lines(ip_route_stdout)) {
    auto w = words(line);
    if (w.empty() || w[0] != "default") continue;
    auto dev = std::find(w.begin(), w.end(), "dev");
    if (dev == w.end() || dev + 1 == w.end()) continue;
    // Another VPN's tunnel may hold a default route of its own; its DNS is not the user's.
    if (starts_with(dev[1], "tun")) continue;
    return dev[1];
  }
  return std::nullopt;
}

Result<std::string> resolve_primary_service() {
  auto r = run_process({"ip", "route", "show", "default"});
  if (!r.ok() || !r->success()) return err(kNoService);
  if (auto dev = default_route_device(utf8_lossy(r->out))) return *dev;
  return err(kNoService);
}

std::vector<std::string> parse_resolvectl_dns_stdout(std::string_view text) {
  // "Link 2 (eth0): 192.168.1.1 fe80::1%2"
  for (auto line : split_lines(text)) {
    auto colon = line.find("):");
    if (colon != std::string_view::npos) return words(line.substr(colon + 2));
  }
  return {};
}

Result<std::vector<std::string>> get_dns_servers(const std::string& link) {
  auto r = run_process({"resolvectl", "dns", link});
  if (!r.ok()) return err("resolvectl dns: " + start_failure_message(r.error(), "resolvectl"));
  if (!r->success()) return err("resolvectl dns " + link + " failed");
  return parse_resolvectl_dns_stdout(utf8_lossy(r->out));
}

bool is_tun_dns_active(const std::string& link) {
  auto servers = get_dns_servers(link);
  return servers.ok() && is_only_tun_address(*servers);
}

void flush_dns_cache() {
  RunOptions inherit;
  inherit.capture_stdout = false;
  inherit.capture_stderr = false;
  (void)run_process({"resolvectl", "flush-caches"}, inherit);
}

Status set_tun_dns(const std::string& link) {
  return run_resolvectl({"dns", link, kTunDnsAddress}, "resolvectl dns " + link + " " + kTunDnsAddress + " failed");
}

Status restore_dns(const std::string& link, const std::vector<std::string>& servers) {
  KIVO_CHECK(run_resolvectl({"revert", link}, "resolvectl revert " + link + " failed"));
  if (servers.empty()) return {};
  // A manager that pushes its servers once (NetworkManager) does not push them again after a
  // revert; one that does (networkd) needs nothing more.
  auto now = get_dns_servers(link);
  if (now.ok() && std::all_of(servers.begin(), servers.end(), [&](const std::string& s) {
        return std::find(now->begin(), now->end(), s) != now->end();
      }))
    return {};
  std::vector<std::string> args = {"dns", link};
  args.insert(args.end(), servers.begin(), servers.end());
  return run_resolvectl(args, "resolvectl dns " + link + " " + join(servers, " ") + " failed");
}

const DnsTool& tool() {
  static const DnsTool t{resolve_primary_service, get_dns_servers, set_tun_dns, restore_dns, flush_dns_cache};
  return t;
}

}  // namespace kivo::linux_dns
