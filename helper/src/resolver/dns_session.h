// The helper's DNS for one sing-box session: set on the tunnel's link once it is up, kept set while
// connected (checked every few seconds, re-applied and logged when something removed it), undone
// when the link goes away or the session stops, and a crash's leftovers undone at helper start.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "resolver/dns_choice.h"
#include "resolver/tun_link.h"

namespace kivo::helper_dns {

// The tunnel's DNS address (sing-box answers there), as the application's.
inline constexpr const char* kTunDnsAddress = "172.19.0.2";

struct DnsSession {
  DnsPaths paths;
  DnsMethod method = DnsMethod::ResolvConfFile;
  std::string address;     // the TUN inbound's
  LinkSet existed_before;  // links that are not the tunnel's, whatever address they carry
  std::optional<TunLink> link;
  bool applied = false;  // something was changed that the end gives back
};

// The DNS's state. Owned by the helper's state loop (helper_state.h); the functions below change
// the system (D-Bus, resolvconf, resolv.conf) and run outside it on a copy, one at a time in the
// loop's order, and the copy comes back as the new state.
struct DnsState {
  std::optional<DnsSession> session;
  // What the `dns` member of the helper's answers says: "set", "pending" (the tunnel's link is not
  // up yet), "unset" (no session, or a configuration without a TUN inbound) or "failed: {reason}".
  std::string state = "unset";
};

// How often a session's settings are checked (3 s; KIVO_HELPER_DNS_CHECK_MS for tests).
std::chrono::milliseconds dns_check_interval();

// Begins the session for a sing-box whose TUN inbound has `address` (none: "unset"), ending one
// that ran. A session a restarted helper took back starts here again: each method's setting may be
// made twice, and a saved resolv.conf copy is kept while the file is still the helper's.
// Only a link that is not in `existed_before` (taken before sing-box started) is the tunnel's.
void dns_begin_at(DnsState& d, const std::optional<std::string>& address, const LinkSet& existed_before);

// One check: the link still there with its settings (set again, logged, when something removed
// them); the session ends when its link went away.
void dns_check(DnsState& d);

// Ends it: gives back what was changed. Never fails.
void dns_end(DnsState& d);

// At helper start, with no session: undoes what a crashed helper left (the saved resolv.conf, a
// resolvconf record). Logs what it did.
void dns_restore_leftovers();

}  // namespace kivo::helper_dns
