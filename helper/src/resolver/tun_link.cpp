/*
 * Finds the tunnel's network link from sing-box's configuration. tun_inbound_address parses the
 * JSON without exceptions and with comments allowed, and takes an IPv4 address from the first
 * "tun" inbound. current_links records the interface indexes present before sing-box starts.
 * link_with_address then accepts a link that carries that address and is not in that set, but only
 * when it is the only such candidate and its hardware address family is ARPHRD_NONE.
 */
#include "resolver/tun_link.h"

#include <algorithm>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kivo::helper_dns {
namespace {

// The address as printed again: inet_pton stops at a NUL ("\u0000" in JSON), and the text after
// it must not travel on as part of an address.
std::optional<std::string> ipv4_of(const std::string& cidr) {
  std::string host = cidr.substr(0, cidr.find('/'));
  in_addr a{};
  if (host.find('\0') != std::string::npos || inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  char printed[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a, printed, sizeof printed) == nullptr) return std::nullopt;
  return std::string(printed);
}

bool is_layer3_tunnel(const std::string& name) {
  // A name that would not fit ifr_name with its terminator is refused; the zeroed request supplies
  // that terminator. A socket or ioctl failure counts as not a tunnel.
  if (name.size() >= IFNAMSIZ) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  name.copy(req.ifr_name, name.size());
  bool none = ioctl(fd, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == ARPHRD_NONE;
  close(fd);
  return none;
}

}  // namespace

std::optional<std::string> tun_inbound_address(const std::string& config_text) {
  // parse arguments: no callback, no exceptions (bad text yields a discarded value), comments
  // ignored.
  return tun_inbound_address(nlohmann::json::parse(config_text, nullptr, false, true));
}

std::optional<std::string> tun_inbound_address(const nlohmann::json& config) {
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
  for (const auto& inbound : *inbounds) {
    // A missing or non-string "type" defaults to null, which never equals "tun".
    if (!inbound.is_object() || inbound.value("type", nlohmann::json()) != "tun") continue;
    for (const char* key : {"address", "inet4_address"}) {
      auto it = inbound.find(key);
      if (it == inbound.end()) continue;
      // A single value is wrapped in an array so both forms share one loop. Non-strings and
      // non-IPv4 texts such as IPv6 addresses are skipped, and "address" is tried before
      // "inet4_address".
      auto values = it->is_array() ? *it : nlohmann::json::array({*it});
      for (const auto& v : values)
        if (v.is_string())
          if (auto ip = ipv4_of(v.get<std::string>())) return ip;
    }
    // Only the first tun inbound counts: when it has no usable address, a later tun inbound is not
    // consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

LinkSet current_links() {
  LinkSet out;
  if (struct if_nameindex* list = ::if_nameindex()) {
    // The list ends at an entry with index 0. If if_nameindex fails, the set is empty, and every
    // link then counts as new.
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) out.insert(static_cast<int>(i->if_index));
    if_freenameindex(list);
  }
  return out;
}

std::optional<TunLink> link_with_address(const std::string& ipv4, const LinkSet& existed_before) {
  in_addr want{};
  if (inet_pton(AF_INET, ipv4.c_str(), &want) != 1) return std::nullopt;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<TunLink> found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    // Both addresses are in network byte order, so they compare directly.
    if (reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr != want.s_addr) continue;
    unsigned index = if_nametoindex(a->ifa_name);
    if (index == 0 || existed_before.contains(static_cast<int>(index))) continue;
    TunLink link{static_cast<int>(index), a->ifa_name};
    // getifaddrs may list the same link and address more than once; deduplicating by index and
    // name keeps that one link from counting as two candidates.
    if (std::find(found.begin(), found.end(), link) == found.end()) found.push_back(link);
  }
  freeifaddrs(list);
  // Only a layer-3 tunnel device (a TUN has no link-layer header): a configuration naming the
  // address of another link must not get that link's DNS changed.
  if (found.size() != 1 || !is_layer3_tunnel(found.front().name)) return std::nullopt;
  return found.front();
}

}  // namespace kivo::helper_dns
