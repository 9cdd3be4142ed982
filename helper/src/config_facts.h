// What the helper's parts take from a checked configuration, read from one parse of it: up to 4 MB
// is parsed once per start, not once per part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "guard/guard_rules.h"

namespace kivo::unix_main {

struct ConfigFacts {
  std::optional<std::string> tun_address;                  // the TUN inbound's IPv4: the tunnel's link, its DNS
  Result<std::vector<helper_guard::ServerTarget>> servers;  // every outbound's server (the kill switch)
  std::optional<std::uint32_t> mark;                       // route.default_mark: sing-box's own traffic
  std::optional<helper_guard::ServerTarget> name_resolver;  // where sing-box looks server names up
};

ConfigFacts config_facts(std::string_view checked_bytes);

}  // namespace kivo::unix_main
