#include "guard/guard_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace kivo::helper_guard {
namespace {

// Always let through, in both directions: DHCP and the IPv6 neighbour and router messages
// without which a link (and DHCPv6) does not work.
constexpr const char* kNeighbourTypes = "{ nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert }";
constexpr const char* kLan4 = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 }";
constexpr const char* kLan6 = "{ fc00::/7, fe80::/10, ff00::/8 }";
constexpr const char* kLanSources4 = "{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 }";
constexpr const char* kLanSources6 = "{ fc00::/7, fe80::/10 }";

std::string quoted_link(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton reads only the plain forms: no scope, prefix, brackets or octal; but it stops at a
  // NUL, which JSON text may hold ("\u0000"), and what follows would pass unread.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  IpAddress a;
  if (s.size() <= INET_ADDRSTRLEN && inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (s.size() <= INET6_ADDRSTRLEN && inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string to_string(const IpAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (label == 0 || text[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  return text.back() != '-';
}

bool is_link_name(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return text != "." && text != "..";
}

Result<std::vector<ServerTarget>> server_targets(const std::string& config_text) {
  return server_targets(nlohmann::json::parse(config_text, nullptr, false));
}

Result<std::vector<ServerTarget>> server_targets(const nlohmann::json& config) {
  if (config.is_discarded() || !config.is_object()) return err("the configuration is not valid JSON");
  std::vector<ServerTarget> out;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return out;
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    const auto& o = (*outbounds)[i];
    if (!o.is_object() || !o.contains("server")) continue;  // direct: no server of its own
    const std::string where = "outbounds[" + std::to_string(i) + "]";
    auto server = o.find("server");
    auto port = o.find("server_port");
    if (!server->is_string() || port == o.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
        port->get<std::uint64_t>() > 65535)
      return err(where + " has no server or port");
    const std::string host = server->get<std::string>();
    if (!parse_ip(host) && !is_host_name(host)) return err(where + ".server is neither an address nor a host name");
    out.push_back(ServerTarget{host, static_cast<std::uint16_t>(port->get<std::uint64_t>())});
  }
  return out;
}

std::optional<ServerTarget> name_resolver_target(const std::string& config_text, const std::vector<ServerTarget>& targets) {
  return name_resolver_target(nlohmann::json::parse(config_text, nullptr, false), targets);
}

std::optional<ServerTarget> name_resolver_target(const nlohmann::json& config, const std::vector<ServerTarget>& targets) {
  bool named = false;
  for (const auto& t : targets) named = named || !parse_ip(t.host);
  if (!named) return std::nullopt;
  // Looked up step by step, every kind checked: nothing here may throw on an odd shape.
  auto member = [](const nlohmann::json& object, const char* key) -> const nlohmann::json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  const nlohmann::json* route = member(config, "route");
  const nlohmann::json* resolver = route ? member(*route, "default_domain_resolver") : nullptr;
  const nlohmann::json* tag = resolver ? member(*resolver, "server") : nullptr;
  const nlohmann::json* dns = member(config, "dns");
  const nlohmann::json* servers = dns ? member(*dns, "servers") : nullptr;
  if (tag == nullptr || !tag->is_string() || servers == nullptr || !servers->is_array()) return std::nullopt;
  for (const auto& s : *servers) {
    const nlohmann::json* own_tag = member(s, "tag");
    if (own_tag == nullptr || *own_tag != *tag) continue;
    const nlohmann::json* type = member(s, "type");
    const nlohmann::json* host = member(s, "server");
    const nlohmann::json* port = member(s, "server_port");
    const bool plain = type != nullptr && (*type == "udp" || *type == "tcp") && member(s, "detour") == nullptr;
    if (!plain || host == nullptr || !host->is_string() || !parse_ip(host->get<std::string>())) return std::nullopt;
    std::uint64_t number = 53;
    if (port != nullptr) {
      if (!port->is_number_unsigned()) return std::nullopt;
      number = port->get<std::uint64_t>();
    }
    if (number == 0 || number > 65535) return std::nullopt;
    return ServerTarget{host->get<std::string>(), static_cast<std::uint16_t>(number)};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> singbox_mark(const std::string& config_text) {
  return singbox_mark(nlohmann::json::parse(config_text, nullptr, false));
}

std::optional<std::uint32_t> singbox_mark(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return std::nullopt;
  auto mark = route->find("default_mark");
  if (mark == route->end() || !mark->is_number_unsigned()) return std::nullopt;
  const auto value = mark->get<std::uint64_t>();
  if (value == 0 || value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<std::vector<Endpoint>> endpoints_of(const std::vector<ServerTarget>& targets, const Resolver& resolve) {
  std::vector<Endpoint> out;
  // A configuration of 4 MB holds tens of thousands of outbounds: duplicates go by a set, and the
  // table stays a size nft loads at once.
  std::set<std::pair<std::array<std::uint8_t, 17>, std::uint16_t>> seen;
  bool too_many = false;
  auto add = [&](const Endpoint& e) {
    std::array<std::uint8_t, 17> key{};
    key[0] = e.address.v6 ? 6 : 4;
    std::copy(e.address.bytes.begin(), e.address.bytes.end(), key.begin() + 1);
    if (!seen.insert({key, e.port}).second) return;
    if (out.size() >= kMaxEndpoints) too_many = true;
    else out.push_back(e);
  };
  for (const auto& t : targets) {
    if (auto ip = parse_ip(t.host)) {
      add(Endpoint{*ip, t.port});
      continue;
    }
    if (!is_host_name(t.host)) return err("the VPN server is neither an address nor a host name");
    auto found = resolve(t.host);
    if (found.empty()) return err("cannot resolve the VPN server " + t.host);
    for (const auto& ip : found) add(Endpoint{ip, t.port});
  }
  if (too_many) return err("the configuration names more than " + std::to_string(kMaxEndpoints) + " server addresses");
  return out;
}

Result<std::string> ruleset(const GuardPlan& plan) {
  if (plan.tunnel_link && !is_link_name(*plan.tunnel_link))
    return err("the tunnel's link name " + nlohmann::json(*plan.tunnel_link).dump(-1, ' ', false,
                                                                                   nlohmann::json::error_handler_t::replace) +
               " is not allowed");
  const std::string table = std::string(kTableFamily) + " " + kTableName;
  std::string servers;
  for (const auto& s : plan.servers)
    servers += std::string("    ") + (s.address.v6 ? "ip6" : "ip") + " daddr " + to_string(s.address) +
               " meta l4proto { tcp, udp } th dport " + std::to_string(s.port) + " accept\n";
  const std::string tun = plan.tunnel_link ? quoted_link(*plan.tunnel_link) : "";

  std::string out;
  out += "table " + table + "\n";
  out += "delete table " + table + "\n";
  out += "table " + table + " {\n";

  out += "  chain output {\n";
  out += "    type filter hook output priority filter; policy drop;\n";
  out += "    oifname \"lo\" accept\n";
  if (!tun.empty()) out += "    oifname " + tun + " accept\n";
  out += servers;
  if (plan.singbox_mark) out += "    meta mark " + std::to_string(*plan.singbox_mark) + " accept\n";
  out += "    meta nfproto ipv4 udp sport 68 udp dport 67 accept\n";
  out += "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
  out += std::string("    icmpv6 type ") + kNeighbourTypes + " accept\n";
  if (plan.allow_lan) {
    out += std::string("    ip daddr ") + kLan4 + " accept\n";
    out += std::string("    ip6 daddr ") + kLan6 + " accept\n";
  }
  out += "    reject with icmpx type admin-prohibited\n";
  out += "  }\n";

  out += "  chain input {\n";
  out += "    type filter hook input priority filter; policy drop;\n";
  out += "    iifname \"lo\" accept\n";
  if (!tun.empty()) out += "    iifname " + tun + " accept\n";
  out += "    ct state established,related accept\n";
  out += "    meta nfproto ipv4 udp sport 67 udp dport 68 accept\n";
  out += "    meta nfproto ipv6 udp sport 547 udp dport 546 accept\n";
  out += std::string("    icmpv6 type ") + kNeighbourTypes + " accept\n";
  if (plan.allow_lan) {
    out += std::string("    ip saddr ") + kLanSources4 + " accept\n";
    out += std::string("    ip6 saddr ") + kLanSources6 + " accept\n";
  }
  out += "  }\n";

  out += "  chain forward {\n";
  out += "    type filter hook forward priority filter; policy drop;\n";
  if (!tun.empty()) {
    out += "    iifname " + tun + " accept\n";
    out += "    oifname " + tun + " accept\n";
  }
  if (plan.allow_lan) {
    out += std::string("    ip saddr ") + kLanSources4 + " ip daddr " + kLan4 + " accept\n";
    out += std::string("    ip6 saddr ") + kLanSources6 + " ip6 daddr " + kLan6 + " accept\n";
  }
  out += "  }\n";
  out += "}\n";
  return out;
}

std::string removal() {
  const std::string table = std::string(kTableFamily) + " " + kTableName;
  return "table " + table + "\ndelete table " + table + "\n";
}

}  // namespace kivo::helper_guard
