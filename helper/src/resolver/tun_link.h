// The tunnel's link: found by the address the configuration gives its TUN inbound.
#pragma once

#include <optional>
#include <string>

namespace kivo::helper_dns {

// The first IPv4 address (without its prefix length) of the first inbound of type "tun", from
// "address" (a list or one text) or the older "inet4_address". None when there is no such inbound
// or the text is not JSON (comments allowed, as sing-box allows them).
std::optional<std::string> tun_inbound_address(const std::string& config_text);

struct TunLink {
  int index = 0;
  std::string name;
  bool operator==(const TunLink&) const = default;
};

// The tunnel device (a link without link-layer addresses, as a TUN is) that carries `ipv4` now, if any.
std::optional<TunLink> link_with_address(const std::string& ipv4);

}  // namespace kivo::helper_dns
