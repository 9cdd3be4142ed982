#include "resolver/dns_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

std::chrono::milliseconds check_interval() {
  // Tests shorten it; only root sets the helper's environment.
  if (const char* v = std::getenv("KIVO_HELPER_DNS_CHECK_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return 3s;
}

void log_line(const std::string& text) { std::fprintf(stderr, "dns: %s\n", text.c_str()); }

struct Session {
  DnsPaths paths;
  DnsMethod method = DnsMethod::ResolvConfFile;
  std::string address;  // the TUN inbound's
  LinkSet existed_before;  // links that are not the tunnel's, whatever address they carry
  std::optional<TunLink> link;
  bool applied = false;  // something was changed that the end gives back
};

std::mutex WORK;  // one session's changes at a time: begin, the checks, end
std::optional<Session> SESSION;
std::thread WATCHER;
std::mutex WAKE_MUTEX;
std::condition_variable WAKE;
bool STOPPING = false;

std::mutex STATE_MUTEX;
std::string STATE = "unset";

void set_state(const std::string& s) {
  std::lock_guard lock(STATE_MUTEX);
  STATE = s;
}

std::string record_path(const DnsPaths& p) { return p.state_dir + "/" + kResolvconfRecord; }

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

void undo(Session& s) {
  if (!s.applied) return;
  s.applied = false;
  if (s.method == DnsMethod::Resolved) {
    // The link may outlive the session (a sing-box that is being stopped): its settings do not.
    if (auto reverted = resolved_revert_link(s.link->index); !reverted && link_with_address(s.address, s.existed_before))
      log_line(reverted.error());
  } else if (s.method == DnsMethod::Resolvconf) {
    if (auto d = resolvconf_delete(s.link->name); !d) log_line(d.error());
    ::unlink(record_path(s.paths).c_str());
  } else if (s.method == DnsMethod::ResolvConfFile) {
    auto r = resolv_conf_restore(s.paths);
    if (!r) log_line(r.error());
    else if (*r == Restore::LeftChanged) log_line(s.paths.resolv_conf + " was changed by someone else meanwhile; left as it is");
    else if (*r == Restore::Restored) log_line(s.paths.resolv_conf + " restored");
  }
}

void try_apply(Session& s, bool again) {
  if (!s.link) {
    s.link = link_with_address(s.address, s.existed_before);
    if (!s.link) return set_state("pending");
  }
  auto done = apply(s);
  if (done) {
    set_state("set");
    log_line(std::string(again ? "DNS settings were removed; set again on " : "set on ") + s.link->name + " through " +
             method_name(s.method));
  } else {
    set_state("failed: " + done.error());
    log_line("setting DNS on " + s.link->name + " failed: " + done.error());
  }
}

// One check: the link still there with its settings, else the session's DNS ends or is re-applied.
// False when the session is over (its link went away).
bool check(Session& s) {
  if (!s.link) {
    try_apply(s, false);
    return true;
  }
  auto now = link_with_address(s.address, s.existed_before);
  if (!now || *now != *s.link) {
    log_line("the tunnel's link " + s.link->name + " went away");
    undo(s);
    set_state("unset");
    return false;
  }
  std::string state;
  {
    std::lock_guard lock(STATE_MUTEX);
    state = STATE;
  }
  if (state != "set" || !still_set(s)) try_apply(s, state == "set");
  return true;
}

void watch() {
  const auto interval = check_interval();
  for (;;) {
    {
      std::unique_lock lock(WAKE_MUTEX);
      if (WAKE.wait_for(lock, interval, [] { return STOPPING; })) return;
    }
    std::lock_guard work(WORK);
    if (!SESSION) return;
    if (!check(*SESSION)) {
      SESSION.reset();
      return;
    }
  }
}

}  // namespace

std::string dns_state() {
  std::lock_guard lock(STATE_MUTEX);
  return STATE;
}

std::string dns_begin_at(const std::optional<std::string>& address, const LinkSet& existed_before) {
  dns_end();
  if (!address) {
    set_state("unset");
    return dns_state();
  }
  {
    std::lock_guard work(WORK);
    Session s;
    s.paths = paths_from_env();
    s.method = choose_method(detect_environment(s.paths));
    s.address = *address;
    s.existed_before = existed_before;
    try_apply(s, false);
    SESSION = std::move(s);
  }
  {
    std::lock_guard lock(WAKE_MUTEX);
    STOPPING = false;
  }
  try {
    WATCHER = std::thread(watch);
  } catch (const std::system_error& e) {
    // Set once, but not kept set: said so, and the session goes on.
    log_line(std::string("the DNS settings will not be checked: ") + e.what());
  }
  return dns_state();
}

void dns_end() {
  {
    std::lock_guard lock(WAKE_MUTEX);
    STOPPING = true;
  }
  WAKE.notify_all();
  if (WATCHER.joinable()) WATCHER.join();
  std::lock_guard work(WORK);
  if (SESSION) undo(*SESSION);
  SESSION.reset();
  set_state("unset");
}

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
