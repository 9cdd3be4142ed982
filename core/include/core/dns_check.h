// The DNS check's fixed names: the rule the interface's builder plants in every configuration
// (ui/src/config/dns.ts), which the helper accepts and the backend's check relies on.
#pragma once

#include <string_view>

namespace kivo::dns_check {

// sing-box answers every name below this suffix itself, with the marker address.
inline constexpr std::string_view kSuffix = "dns-check.kivo.dev";
// A documentation address no resolver hands out: only the tunnel's DNS answers it.
inline constexpr std::string_view kMarker = "203.0.113.254";
// The rule's one answer record, the owner name a wildcard that sing-box replaces by the question's.
inline constexpr std::string_view kAnswer = "*.dns-check.kivo.dev. IN A 203.0.113.254";

}  // namespace kivo::dns_check
