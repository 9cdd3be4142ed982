#include "dns/dns_health.h"

#include <future>

namespace kivo {

namespace {

constexpr std::size_t kMaxUpstream = 256;

// Letters, digits and hyphens in labels of 1–63, no hyphen at either end, at most 253 in all.
// The suffix becomes part of a name handed to the resolver; nothing else may reach it.
bool plain_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253 - 17) return false;  // room for the fresh label
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

Result<std::vector<DnsProbe>> parse_dns_probes(const Json& args) {
  auto bad = [](const std::string& why) { return err("invalid args `probes` for command `vpn_dns_health`: " + why); };
  if (!args.is_object() || !args.contains("probes")) return bad("missing required key probes");
  const Json& list = args.at("probes");
  if (!list.is_array()) return bad("expected a list");
  if (list.size() > kMaxDnsProbes) return bad("at most " + std::to_string(kMaxDnsProbes) + " probes");
  std::vector<DnsProbe> probes;
  for (const Json& item : list) {
    if (!item.is_object() || !item.contains("upstream") || !item.contains("suffix") ||
        !item.at("upstream").is_string() || !item.at("suffix").is_string())
      return bad("each probe is {\"upstream\": text, \"suffix\": text}");
    DnsProbe p{item.at("upstream").get<std::string>(), item.at("suffix").get<std::string>()};
    if (p.upstream.empty() || p.upstream.size() > kMaxUpstream) return bad("an upstream of 1 to 256 characters");
    if (!plain_dns_name(p.suffix)) return bad("not a plain DNS name: " + p.suffix.substr(0, 64));
    probes.push_back(std::move(p));
  }
  return probes;
}

Json dns_probe_verdict(const DnsProbe& probe, const DnsLookup& lookup, std::chrono::milliseconds limit) {
  Json out = Json::object();
  out["upstream"] = probe.upstream;
  out["ok"] = true;
  out["reason"] = nullptr;
  switch (lookup.outcome) {
    case DnsLookup::Outcome::kAnswered:
    case DnsLookup::Outcome::kNotFound:
      return out;
    case DnsLookup::Outcome::kTimedOut:
      out["reason"] = no_answer_within(limit);
      break;
    case DnsLookup::Outcome::kFailed:
      out["reason"] = lookup.error.empty() ? std::string("the lookup failed") : lookup.error;
      break;
  }
  out["ok"] = false;
  return out;
}

Json run_dns_probes(const std::vector<DnsProbe>& probes, const std::function<DnsLookup(const std::string&)>& ask,
                    std::chrono::milliseconds limit) {
  std::vector<std::future<DnsLookup>> pending;
  for (const auto& p : probes) {
    std::string name = fresh_name_below(p.suffix);
    pending.push_back(std::async(std::launch::async, [ask, name, limit] {
      return lookup_within([ask, name] { return ask(name); }, limit);
    }));
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < probes.size(); ++i) out.push_back(dns_probe_verdict(probes[i], pending[i].get(), limit));
  return out;
}

Result<Json> vpn_dns_health(Shell&, const Json& args) {
  KIVO_TRY(auto probes, parse_dns_probes(args));
  Json out = Json::object();
  out["probes"] = run_dns_probes(probes, system_lookup, kDnsProbeLimit);
  return out;
}

bool is_dns_failure_line(std::string_view level, std::string_view message) {
  return level == "error" && message.find("dns: exchange failed") != std::string_view::npos;
}

}  // namespace kivo
