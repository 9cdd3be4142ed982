// The last resort without systemd-resolved or resolvconf: /etc/resolv.conf replaced atomically
// after a copy is saved in a root-only place, and put back only while it is still what the
// helper wrote, so a change someone made meanwhile is never overwritten.
#pragma once

#include <string>

#include "core/result.h"
#include "resolver/dns_choice.h"

namespace kivo::helper_dns {

// The text the helper writes: one nameserver, the tunnel's.
std::string tunnel_resolv_conf(const std::string& server);

// Saves what `paths.resolv_conf` is (its bytes, or where it links) under `paths.state_dir`, then
// replaces it with tunnel_resolv_conf. A copy already saved is kept when the file is still the
// helper's own (the original stays the one to restore). Errors: "save {path}: {message}",
// "write {path}: {message}".
Status resolv_conf_replace(const DnsPaths& paths, const std::string& server);

// True when the file is, byte for byte, what the helper wrote.
bool resolv_conf_is_ours(const DnsPaths& paths);

// Whether a saved copy waits to be restored.
bool resolv_conf_saved(const DnsPaths& paths);

enum class Restore { Nothing, Restored, LeftChanged };
// Puts the saved copy back when the file is still the helper's, leaves it alone otherwise
// (LeftChanged); the saved copy is removed either way once decided. Error: "restore {path}: {message}"
// (the saved copy is then kept for the next try).
Result<Restore> resolv_conf_restore(const DnsPaths& paths);

}  // namespace kivo::helper_dns
