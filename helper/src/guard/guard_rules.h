// The kill switch's nftables table as text: what it lets through, from the checked configuration
// and fixed text only, every address parsed and printed again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace kivo::helper_guard {

// The table's family and name; the helper owns every table of that name.
inline constexpr const char* kTableFamily = "inet";
inline constexpr const char* kTableName = "kivo_guard";

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four
  bool operator==(const IpAddress&) const = default;
};

// A literal IPv4 (dotted quad) or IPv6 address, nothing else (no scope, no brackets, no prefix).
std::optional<IpAddress> parse_ip(std::string_view text);
std::string to_string(const IpAddress& address);

// Where a Shadowsocks outbound of the configuration connects: its "server" as written and its
// "server_port".
struct ServerTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ServerTarget&) const = default;
};

// Every outbound's server. Errors: "the configuration is not valid JSON", "outbounds[{i}] has no
// server or port", "outbounds[{i}].server is neither an address nor a host name".
Result<std::vector<ServerTarget>> server_targets(const std::string& config_text);
Result<std::vector<ServerTarget>> server_targets(const nlohmann::json& config);

// sing-box looks up servers given by name through the configuration's default domain resolver
// (route.default_domain_resolver.server), outside the tunnel, and without sing-box's mark the
// table would block it. When
// some target is a name and that resolver is a plain "udp" or "tcp" server at a literal address
// without a detour, its address and port (53 unless given) are needed too; otherwise none.
std::optional<ServerTarget> name_resolver_target(const std::string& config_text, const std::vector<ServerTarget>& targets);
std::optional<ServerTarget> name_resolver_target(const nlohmann::json& config, const std::vector<ServerTarget>& targets);

// A host name of letters, digits, hyphens and dots (labels of 1 to 63, 253 at most in all).
bool is_host_name(std::string_view text);

// A link name as the kernel allows and nft reads without quoting trouble: 1 to 15 of letters,
// digits, '-', '_' and '.'.
bool is_link_name(std::string_view text);

struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Turns targets into endpoints: addresses as they are, host names through `resolve` (the helper's
// own lookup). A name that resolves to nothing is an error: "cannot resolve the VPN server {host}".
using Resolver = std::function<std::vector<IpAddress>(const std::string& host)>;
// At most this many server addresses and ports: "the configuration names more than {n} server addresses".
inline constexpr std::size_t kMaxEndpoints = 1024;
Result<std::vector<Endpoint>> endpoints_of(const std::vector<ServerTarget>& targets, const Resolver& resolve);

// The configuration's route.default_mark: the routing mark sing-box sets on its own connections
// out. Only a program holding CAP_NET_ADMIN can mark a socket, so the mark tells sing-box's
// traffic (the direct routes, its own lookups) from every other program's. None when absent or 0.
std::optional<std::uint32_t> singbox_mark(const std::string& config_text);
std::optional<std::uint32_t> singbox_mark(const nlohmann::json& config);

struct GuardPlan {
  std::vector<Endpoint> servers;
  std::optional<std::uint32_t> singbox_mark;  // let out wherever it goes
  std::optional<std::string> tunnel_link;  // absent until sing-box has brought it up
  bool allow_lan = false;
  bool operator==(const GuardPlan&) const = default;
};

// One `nft -f` transaction that puts the table in place, replacing an older one atomically (the
// table is made, deleted and made again in one go, so there is no moment without it). Output,
// input and forward chains drop everything but loopback, the tunnel's link, the servers' address
// and port (TCP and UDP), sing-box's marked connections, DHCP and IPv6 neighbour discovery and, with `allow_lan`, the private,
// link-local and multicast ranges; locally made packets are rejected so programs fail at once.
// Error: "the tunnel's link name {name} is not allowed".
Result<std::string> ruleset(const GuardPlan& plan);

// One `nft -f` transaction that removes the table, whether or not it is there.
std::string removal();

}  // namespace kivo::helper_guard
