// systemd-resolved's D-Bus interface as the helper uses it: one link's DNS server, routing domain
// "~." and default route, set and read back. The bus is the system bus, or DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <string>

#include "core/result.h"

namespace kivo::helper_dns {

// Whether org.freedesktop.resolve1 has an owner. Error: "D-Bus: {message}".
Result<bool> resolved_on_bus();

// Sets on link `ifindex`: DNS = `server` (IPv4), domain "~." (every name), default route yes.
// Errors: "D-Bus: {message}", "{method}: {resolved's message}".
Status resolved_set_link(int ifindex, const std::string& server);

// Gives the link back to what resolved had for it (RevertLink): the tunnel's settings go with the
// session even while the link lives on. Errors as above.
Status resolved_revert_link(int ifindex);

// True exactly when the link's DNS is `server` alone, its domains hold "~." and it is a default
// route for DNS. Error: "D-Bus: {message}" (resolved gone, or the link unknown to it).
Result<bool> resolved_link_is_set(int ifindex, const std::string& server);

}  // namespace kivo::helper_dns
