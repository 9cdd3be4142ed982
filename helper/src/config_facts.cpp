#include "config_facts.h"

#include <nlohmann/json.hpp>

#include "resolver/tun_link.h"

namespace kivo::unix_main {

ConfigFacts config_facts(const nlohmann::json& checked) {
  ConfigFacts facts{helper_dns::tun_inbound_address(checked), helper_guard::server_targets(checked),
                    helper_guard::singbox_mark(checked), std::nullopt};
  if (facts.servers) facts.name_resolver = helper_guard::name_resolver_target(checked, *facts.servers);
  return facts;
}

}  // namespace kivo::unix_main
