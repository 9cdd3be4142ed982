// The pin of the network service whose DNS Kivo overrode, and the record of the servers it had before.
//
// Files in the application data directory:
//   dns-service.txt   the pinned service name exactly, no line feed; read back trimmed
//   dns-servers.txt   line 1: the service the record belongs to; each further line: one DNS
//                     server that service had before the override, in order. Only line 1 means
//                     it had none of its own (restore with "Empty"). Every line ends in a line feed.
// Both outlive the application, so a crash while the override is active is undone at the next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kivo {

class Shell;

inline constexpr const char* kDnsServersFileName = "dns-servers.txt";

// The pin file's path; none when the data directory is unavailable.
std::optional<std::filesystem::path> dns_service_pin_path(Shell& app);

// The pin file's content, trimmed; none when unreadable or empty. Takes no lock, so the teardown
// may call it while it holds VPN.
std::optional<std::string> read_pinned_dns_service_file(Shell& app);

// dns_service from VPN when it holds text, else the pin file. Never fails.
std::optional<std::string> load_pinned_dns_service(Shell& app);

// Writes the pin file (creating the directory), then sets dns_service. Errors: the data
// directory's text, the system's message of a failed write (dns_service then stays as it was),
// or the poisoned-lock text.
Status save_pinned_dns_service(Shell& app, const std::string& service);

// Clears dns_service, then deletes the pin file and the servers record; failures are ignored.
void clear_pinned_dns_service(Shell& app);

struct DnsServersRecord {
  std::string service;
  std::vector<std::string> servers;  // empty: the service had no servers of its own

  bool operator==(const DnsServersRecord&) const = default;
};

std::string format_dns_servers_record(const DnsServersRecord& record);
// None for text that is no record (empty, or a server line that could be taken for an option).
std::optional<DnsServersRecord> parse_dns_servers_record(std::string_view text);
// A server text safe to hand back to the tool: an address, maybe with a port, zone or name suffix.
bool is_plausible_dns_server(std::string_view server);

std::optional<DnsServersRecord> load_dns_servers_record(Shell& app);
// Error: the data directory's text or "record DNS servers: {system message}".
Status save_dns_servers_record(Shell& app, const DnsServersRecord& record);

}  // namespace kivo
