// The few operations the logged DNS override needs from one system tool; each platform module fills one in.
#pragma once

#include "core/text.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kivo {

// Where sing-box's tunnel answers DNS queries while a session runs.
inline constexpr const char* kTunDnsAddress = "172.19.0.2";

struct DnsTool {
  // The service (macOS) or link (Linux) whose DNS a connect overrides.
  Result<std::string> (*resolve_primary_service)();
  // The servers set on it now; an empty list when it has none of its own.
  Result<std::vector<std::string>> (*dns_servers)(const std::string& service);
  // Points it at kTunDnsAddress.
  Status (*set_tun_dns)(const std::string& service);
  // Gives it back `servers`, or its automatic servers when the list is empty.
  Status (*restore_dns)(const std::string& service, const std::vector<std::string>& servers);
  void (*flush_dns_cache)();
};

// The tunnel holds the service's DNS exactly when the tunnel address is its one server.
inline bool is_only_tun_address(const std::vector<std::string>& servers) {
  return servers.size() == 1 && servers[0] == kTunDnsAddress;
}

// Helpers shared by the modules' parsers.
std::vector<std::string_view> split_lines(std::string_view text);
bool starts_with(std::string_view s, std::string_view prefix);
std::string join(const std::vector<std::string>& items, std::string_view sep);
// The system's message of a run_process start failure ("prog: message" without "prog: ").
std::string start_failure_message(const std::string& run_error, const std::string& program);

}  // namespace kivo
