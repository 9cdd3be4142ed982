// The tunnel's link: found by the address the configuration gives its TUN inbound.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kivo::helper_dns {

// The first IPv4 address (without its prefix length) of the first inbound of type "tun", from
// "address" (a list or one text) or the older "inet4_address". None when there is no such inbound
// or the text is not JSON (comments allowed, as sing-box allows them).
std::optional<std::string> tun_inbound_address(const std::string& config_text);
std::optional<std::string> tun_inbound_address(const nlohmann::json& config);

struct TunLink {
  int index = 0;
  std::string name;
  bool operator==(const TunLink&) const = default;
};

// The indexes of the links there are now: taken before sing-box starts, so that only a link it
// brought up can be taken for the tunnel's.
using LinkSet = std::set<int>;
LinkSet current_links();

// The tunnel device (a link without link-layer addresses, as a TUN is) that carries `ipv4` now and
// was not among `existed_before`, if exactly one does: a link that was there before the session's
// sing-box started (another VPN's) is never taken, and two new candidates are none.
std::optional<TunLink> link_with_address(const std::string& ipv4, const LinkSet& existed_before);

}  // namespace kivo::helper_dns
