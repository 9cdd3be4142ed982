/*
 * Keeps the tunnel's DNS settings in place for one session through one of three methods chosen
 * when the session begins: systemd-resolved over D-Bus, the resolvconf program, or replacing
 * resolv.conf directly. dns_begin_at ends any earlier session, records the TUN address and the
 * links that existed before, then tries to apply; until the tunnel's link shows up the state stays
 * "pending". dns_check runs every dns_check_interval: it finds the link of a pending session, ends
 * the session when its link vanished or changed, and re-applies settings that were removed. The
 * session's applied flag gates undo, so changes are given back once. dns_restore_leftovers runs
 * with no session and clears a resolvconf record and a saved resolv.conf left by an earlier run.
 */
#include "resolver/dns_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/file.h"
#include "resolver/dns_choice.h"
#include "resolver/resolv_conf_file.h"
#include "resolver/resolvconf.h"
#include "resolver/resolved.h"
#include "resolver/tun_link.h"

namespace kivo::helper_dns {
namespace {

using namespace std::chrono_literals;

// Where the link name of a resolvconf record is kept, so a helper start after a crash removes it.
constexpr const char* kResolvconfRecord = "resolvconf.link";

}  // namespace

std::chrono::milliseconds dns_check_interval() {
  // Tests shorten it; only root sets the helper's environment.
  if (const char* v = std::getenv("KIVO_HELPER_DNS_CHECK_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    // Only a fully numeric positive value is taken: "500" gives 500 ms, while "500ms", "" or "0"
    // fall back to 3 s.
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return 3s;
}

namespace {

void log_line(const std::string& text) { std::fprintf(stderr, "dns: %s\n", text.c_str()); }

using Session = DnsSession;

std::string record_path(const DnsPaths& p) { return p.state_dir + "/" + kResolvconfRecord; }

// applied is set before the system is touched, so a partial change (for example SetLinkDNS
// accepted but the read-back failing) is still given back by undo. Resolved's settings are read
// back at once, so a resolved that accepts them but drops them is reported as a failure.
Status apply(Session& s) {
  switch (s.method) {
    case DnsMethod::Resolved: {
      s.applied = true;
      KIVO_CHECK(resolved_set_link(s.link->index, kTunDnsAddress));
      KIVO_TRY(bool set, resolved_link_is_set(s.link->index, kTunDnsAddress));
      if (!set) return err("systemd-resolved did not keep the settings of " + s.link->name);
      return {};
    }
    case DnsMethod::Resolvconf: {
      ::mkdir(s.paths.state_dir.c_str(), 0700);
      // The link name is written before resolvconf_add runs, so a crash right after the add still
      // leaves dns_restore_leftovers a name to delete. A failed write is only logged and the add
      // still goes ahead.
      if (auto written = write_file_atomically(record_path(s.paths), s.link->name, 0600); !written)
        log_line("the resolvconf record's link could not be written down: " + written.error());
      s.applied = true;
      return resolvconf_add(s.link->name, kTunDnsAddress);
    }
    case DnsMethod::ResolvConfFile: s.applied = true; return resolv_conf_replace(s.paths, kTunDnsAddress);
  }
  return {};
}

// Whether the settings are still in place; errors count as not.
bool still_set(const Session& s) {
  switch (s.method) {
    case DnsMethod::Resolved: {
      auto set = resolved_link_is_set(s.link->index, kTunDnsAddress);
      return set.ok() && *set;
    }
    // resolvconf owns the file it writes; its record is re-added only when it is gone.
    case DnsMethod::Resolvconf: {
      std::ifstream in(s.paths.resolv_conf);
      std::string line;
      while (std::getline(in, line))
        if (line == std::string("nameserver ") + kTunDnsAddress) return true;
      return false;
    }
    case DnsMethod::ResolvConfFile: return resolv_conf_is_ours(s.paths);
  }
  return false;
}

// applied is cleared first, so a second call, such as dns_end after the link went away, changes
// nothing.
void undo(Session& s) {
  if (!s.applied) return;
  s.applied = false;
  // A revert error is logged only while the link still exists; when the link is gone, resolved has
  // dropped its settings with it, and the error is expected.
  if (s.method == DnsMethod::Resolved) {
    // The link may outlive the session (a sing-box that is being stopped): its settings do not.
    if (auto reverted = resolved_revert_link(s.link->index); !reverted && link_with_address(s.address, s.existed_before))
      log_line(reverted.error());
  } else if (s.method == DnsMethod::Resolvconf) {
    // The record file is removed whether or not the delete succeeded.
    if (auto d = resolvconf_delete(s.link->name); !d) log_line(d.error());
    ::unlink(record_path(s.paths).c_str());
  } else if (s.method == DnsMethod::ResolvConfFile) {
    auto r = resolv_conf_restore(s.paths);
    if (!r) log_line(r.error());
    else if (*r == Restore::LeftChanged) log_line(s.paths.resolv_conf + " was changed by someone else meanwhile; left as it is");
    else if (*r == Restore::Restored) log_line(s.paths.resolv_conf + " restored");
  }
}

// The link is looked up only while the session has none, so a found link is kept until dns_check
// sees it change. `again` changes only the log wording. A "failed: ..." state is retried by the
// next dns_check, because it is not "set".
void try_apply(DnsState& d, bool again) {
  Session& s = *d.session;
  if (!s.link) {
    s.link = link_with_address(s.address, s.existed_before);
    if (!s.link) {
      d.state = "pending";
      return;
    }
  }
  auto done = apply(s);
  if (done) {
    d.state = "set";
    log_line(std::string(again ? "DNS settings were removed; set again on " : "set on ") + s.link->name + " through " +
             method_name(s.method));
  } else {
    d.state = "failed: " + done.error();
    log_line("setting DNS on " + s.link->name + " failed: " + done.error());
  }
}

}  // namespace

void dns_check(DnsState& d) {
  if (!d.session) return;
  Session& s = *d.session;
  if (!s.link) return try_apply(d, false);
  auto now = link_with_address(s.address, s.existed_before);
  // TunLink compares both index and name, so a renamed device, or an index now held by another
  // device, counts as the link going away. The session is then dropped and nothing is checked
  // again until the next dns_begin_at.
  if (!now || *now != *s.link) {
    log_line("the tunnel's link " + s.link->name + " went away");
    undo(s);
    d = DnsState{};
    return;
  }
  // "pending" and "failed" retry on every check; "set" re-applies only when still_set reports the
  // settings gone, and is then logged as set again.
  if (d.state != "set" || !still_set(s)) try_apply(d, d.state == "set");
}

void dns_begin_at(DnsState& d, const std::optional<std::string>& address, const LinkSet& existed_before) {
  // The earlier session's changes are given back before a method is chosen for the new one.
  dns_end(d);
  if (!address) return;
  Session s;
  s.paths = paths_from_env();
  s.method = choose_method(detect_environment(s.paths));
  s.address = *address;
  s.existed_before = existed_before;
  d.session = std::move(s);
  try_apply(d, false);
}

void dns_end(DnsState& d) {
  if (d.session) undo(*d.session);
  d = DnsState{};
}

// The record holds the link name as its first whitespace-separated word. A restore that finds no
// saved copy (Nothing) is not logged.
void dns_restore_leftovers() {
  DnsPaths paths = paths_from_env();
  std::ifstream record(record_path(paths));
  std::string link;
  if (record >> link) {
    if (auto d = resolvconf_delete(link); !d) log_line(d.error());
    else log_line("removed the resolvconf record of " + link + " left by an earlier run");
    ::unlink(record_path(paths).c_str());
  }
  auto r = resolv_conf_restore(paths);
  if (!r) log_line(r.error());
  else if (*r == Restore::Restored) log_line(paths.resolv_conf + " restored from the copy an earlier run saved");
  else if (*r == Restore::LeftChanged) log_line(paths.resolv_conf + " was changed since an earlier run replaced it; left as it is");
}

}  // namespace kivo::helper_dns
