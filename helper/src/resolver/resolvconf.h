// The resolvconf program of a system without systemd-resolved: the tunnel's server registered for
// the tunnel's link, exclusive, and removed again.
#pragma once

#include <string>

#include "core/result.h"

namespace kivo::helper_dns {

// `resolvconf -a <link> -m 0 -x` fed "nameserver <server>".
// Error: "resolvconf -a {link} failed: {its standard error}" or the start failure.
Status resolvconf_add(const std::string& link, const std::string& server);

// `resolvconf -d <link> -f`. Error as above with -d.
Status resolvconf_delete(const std::string& link);

}  // namespace kivo::helper_dns
