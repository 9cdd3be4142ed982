// The helper's DNS for one sing-box session: set on the tunnel's link once it is up, kept set while
// connected (checked every few seconds, re-applied and logged when something removed it), undone
// when the link goes away or the session stops, and a crash's leftovers undone at helper start.
#pragma once

#include <optional>
#include <string>

#include "resolver/tun_link.h"

namespace kivo::helper_dns {

// The tunnel's DNS address (sing-box answers there), as the application's.
inline constexpr const char* kTunDnsAddress = "172.19.0.2";

// What the `dns` member of the helper's answers says: "set", "pending" (the tunnel's link is not up
// yet), "unset" (no session, or a configuration without a TUN inbound) or "failed: {reason}".
std::string dns_state();

// The same for a session whose TUN inbound has `address` (none: "unset"). A session a restarted
// helper took back starts here again: each method's setting may be made twice, and a saved
// resolv.conf copy is kept while the file is still the helper's.
// Only a link that is not in `existed_before` (taken before sing-box started) is the tunnel's.
std::string dns_begin_at(const std::optional<std::string>& address, const LinkSet& existed_before);

// Ends it: stops the checks and gives back what a fallback changed. Never fails.
void dns_end();

// At helper start, with no session: undoes what a crashed helper left (the saved resolv.conf, a
// resolvconf record). Logs what it did.
void dns_restore_leftovers();

}  // namespace kivo::helper_dns
