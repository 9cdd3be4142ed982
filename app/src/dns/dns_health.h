// Whether the tunnel's DNS upstreams answer. The marker check only proves the system asks the
// tunnel; sing-box answers the marker itself, so an upstream it cannot reach went unseen. Each
// probe asks the system resolver, as every program does, for a fresh name below a suffix that
// the configuration sends to one upstream: any answer, "no such name" included, proves that
// upstream answered.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "dns/dns_check.h"

namespace kivo {

class Shell;

struct DnsProbe {
  std::string upstream;  // as the configuration names it; only echoed back
  std::string suffix;    // a plain DNS name
};

inline constexpr std::size_t kMaxDnsProbes = 8;
inline constexpr auto kDnsProbeLimit = std::chrono::seconds(3);

// {"probes": [{"upstream", "suffix"}, …]}: at most kMaxDnsProbes, each suffix a plain DNS name.
Result<std::vector<DnsProbe>> parse_dns_probes(const Json& args);

// One probe's verdict: {"upstream", "ok", "reason": null or why not}.
Json dns_probe_verdict(const DnsProbe& probe, const DnsLookup& lookup, std::chrono::milliseconds limit);

// Every probe at once, each through `ask` within `limit`; verdicts in the probes' order.
Json run_dns_probes(const std::vector<DnsProbe>& probes, const std::function<DnsLookup(const std::string&)>& ask,
                    std::chrono::milliseconds limit);

// vpn_dns_health.
Result<Json> vpn_dns_health(Shell& app, const Json& args);

// Whether a sing-box line reports a failed DNS exchange (at error level, so seen at every level).
bool is_dns_failure_line(std::string_view level, std::string_view message);

}  // namespace kivo
