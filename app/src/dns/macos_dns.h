// macOS system DNS through networksetup and route: finding the primary service, reading and setting its servers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dns/dns_tool.h"

namespace kivo::macos_dns {

// The service behind the default route, else the first enabled service in service order whose
// device is not a tunnel. Error: "could not detect primary network service for DNS override".
Result<std::string> resolve_primary_service();

// True exactly when `networksetup -getdnsservers service` succeeds and lists only the tunnel address.
bool is_tun_dns_active(const std::string& service);

// dscacheutil -flushcache, then killall -HUP mDNSResponder; failures are ignored.
void flush_dns_cache();

// The servers in -getdnsservers output; empty for networksetup's "no DNS servers" sentence.
std::vector<std::string> parse_getdnsservers_stdout(std::string_view text);

// The service's servers now. Error: "networksetup -getdnsservers {service} failed" or
// "networksetup getdnsservers: {system message}".
Result<std::vector<std::string>> get_dns_servers(const std::string& service);

// networksetup -setdnsservers service <servers…>, or "Empty" for an empty list. Errors:
// "networksetup setdnsservers[ {servers}]: {system message}" when it cannot run ("Empty" in
// place of the servers when clearing, nothing for the tunnel address), and
// "networksetup -setdnsservers {service} {servers} failed" when it exits unsuccessfully.
Status set_dns_servers(const std::string& service, const std::vector<std::string>& servers);

const DnsTool& tool();

// The parsing steps of resolve_primary_service, exposed for tests.
std::optional<std::string> route_interface(std::string_view route_stdout);
bool is_tunnel_device(std::string_view device);
std::optional<std::string> service_for_device(std::string_view service_order, std::string_view device);
std::optional<std::string> first_usable_service(std::string_view service_order);

}  // namespace kivo::macos_dns
