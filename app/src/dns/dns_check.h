// The check behind the Network card's DNS line: a fresh name below the check's suffix, asked
// through the system resolver as every program asks, is answered with the marker address only
// by the tunnel's DNS (the rule the configuration builder plants), whatever the log level.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kivo {

class Shell;

// What the system resolver said about one name.
struct DnsLookup {
  enum class Outcome { kAnswered, kNotFound, kFailed, kTimedOut };
  Outcome outcome = Outcome::kFailed;
  std::vector<std::string> addresses;  // kAnswered: the IPv4 addresses, as text
  std::string error;                   // kFailed: the resolver's own words
};

// The card's verdict: {"through_tunnel": bool, "reason": null or why not}.
Json dns_check_verdict(const DnsLookup& lookup, std::chrono::milliseconds limit);

// `ask` on a thread of its own, given up after `limit` (the thread finishes on its own later).
DnsLookup lookup_within(std::function<DnsLookup()> ask, std::chrono::milliseconds limit);

// The IPv4 addresses of `name` through getaddrinfo.
DnsLookup system_lookup(const std::string& name);

// A name below `suffix` that no cache has seen: one random label in front.
std::string fresh_name_below(std::string_view suffix);
// A name below the check's suffix that no cache has seen.
std::string fresh_dns_check_name();
// "no answer within 3 s" (or "… 500 ms"): a lookup given up after `limit`.
std::string no_answer_within(std::chrono::milliseconds limit);

// vpn_dns_check: one fresh name through the system resolver, within 3 s.
Result<Json> vpn_dns_check(Shell& app);

}  // namespace kivo
