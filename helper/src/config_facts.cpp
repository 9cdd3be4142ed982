#include "config_facts.h"

#include <nlohmann/json.hpp>

#include "resolver/tun_link.h"

namespace kivo::unix_main {

ConfigFacts config_facts(std::string_view checked_bytes) {
  const auto config = nlohmann::json::parse(checked_bytes, nullptr, false);
  ConfigFacts facts{helper_dns::tun_inbound_address(config), helper_guard::server_targets(config),
                    helper_guard::singbox_mark(config), std::nullopt};
  if (facts.servers) facts.name_resolver = helper_guard::name_resolver_target(config, *facts.servers);
  return facts;
}

}  // namespace kivo::unix_main
