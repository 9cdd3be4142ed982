// What the helper's parts take from a checked configuration: read from the value the check built
// as it parsed the bytes (check_config), so up to 4 MB is parsed once per start, not once per part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "guard/guard_rules.h"

namespace kivo::unix_main {

struct ConfigFacts {
  std::optional<std::string> tun_address;                  // the TUN inbound's IPv4: the tunnel's link, its DNS
  Result<std::vector<helper_guard::ServerTarget>> servers;  // every outbound's server (the kill switch)
  std::optional<std::uint32_t> mark;                       // route.default_mark: sing-box's own traffic
  std::optional<helper_guard::ServerTarget> name_resolver;  // where sing-box looks server names up
};

// `checked` is what check_config gave for the configuration.
ConfigFacts config_facts(const nlohmann::json& checked);

}  // namespace kivo::unix_main
