#include "guard/kill_switch.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "guard/guard_rules.h"
#include "resolver/tun_link.h"

namespace kivo::helper_guard {
namespace {

using namespace std::chrono_literals;

// sing-box brings its link up within a second or two; past this the table stays as it is.
constexpr auto kFollowFor = 60s;
constexpr auto kFollowEvery = 200ms;
constexpr auto kNftTimeout = 10s;

void log_line(const std::string& text) { std::fprintf(stderr, "kill switch: %s\n", text.c_str()); }

struct Guard {
  bool active = false;  // the table is in place
  uid_t owner = 0;
  GuardPlan plan;
  std::string config;  // the configuration the plan was made for
  std::optional<std::string> failure;
  bool active_before_start = false;
};

std::mutex WORK;  // the table's changes, one at a time
Guard GUARD;
// Addresses each server name had when last looked up: after a drop the helper's own lookups are
// blocked too, and the same server is still allowed by what it was.
std::map<std::string, std::vector<IpAddress>> RESOLVED;

std::thread FOLLOWER;
std::mutex WAKE_MUTEX;
std::condition_variable WAKE;
bool STOPPING = false;

Status nft_load(const std::string& text) {
  RunOptions options;
  options.stdin_data = text;
  options.timeout = kNftTimeout;
  auto ran = run_process({"nft", "-f", "-"}, options);
  if (!ran) return err("nft cannot run (install the package nftables): " + ran.error());
  if (ran->success()) return {};
  std::string why = ran->timed_out ? "timed out" : ran->err.substr(0, ran->err.find('\n'));
  return err("nft: " + (why.empty() ? "exit status " + std::to_string(ran->exit_code) : why));
}

std::vector<IpAddress> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<IpAddress> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      char buf[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      if (auto ip = parse_ip(buf)) out.push_back(*ip);
    }
    freeaddrinfo(list);
  }
  if (!out.empty()) RESOLVED[host] = out;
  else if (auto known = RESOLVED.find(host); known != RESOLVED.end()) out = known->second;
  return out;
}

void stop_follower() {
  {
    std::lock_guard lock(WAKE_MUTEX);
    STOPPING = true;
  }
  WAKE.notify_all();
  if (FOLLOWER.joinable()) FOLLOWER.join();
  std::lock_guard lock(WAKE_MUTEX);
  STOPPING = false;
}

// Called with WORK held. True once the link is open in the table (or following is pointless).
bool try_open_tunnel(Guard& g) {
  if (!g.active) return true;
  auto address = helper_dns::tun_inbound_address(g.config);
  if (!address) {
    g.failure = "the configuration gives its TUN inbound no IPv4 address";
    return true;
  }
  auto link = helper_dns::link_with_address(*address);
  if (!link) return false;
  if (g.plan.tunnel_link == link->name) return true;
  GuardPlan plan = g.plan;
  plan.tunnel_link = link->name;
  auto text = ruleset(plan);
  Status loaded = text ? nft_load(*text) : Status(err(text.error()));
  if (!loaded) {
    g.failure = loaded.error();
    log_line(loaded.error());
    return true;
  }
  g.plan = std::move(plan);
  g.failure.reset();
  return true;
}

void follow() {
  const auto until = std::chrono::steady_clock::now() + kFollowFor;
  for (;;) {
    {
      std::unique_lock lock(WAKE_MUTEX);
      if (WAKE.wait_for(lock, kFollowEvery, [] { return STOPPING; })) return;
    }
    std::lock_guard work(WORK);
    if (try_open_tunnel(GUARD)) return;
    if (std::chrono::steady_clock::now() >= until) {
      GUARD.failure = "the tunnel's link did not come up";
      log_line(*GUARD.failure);
      return;
    }
  }
}

}  // namespace

std::string guard_state(bool singbox_running) {
  std::lock_guard work(WORK);
  if (GUARD.failure) return "failed: " + *GUARD.failure;
  if (!GUARD.active) return "off";
  return singbox_running ? "on" : "blocking";
}

std::optional<uid_t> guard_owner() {
  std::lock_guard work(WORK);
  if (!GUARD.active) return std::nullopt;
  return GUARD.owner;
}

void guard_begin(uid_t owner, const std::string& config_text, bool allow_lan) {
  stop_follower();
  std::lock_guard work(WORK);
  GUARD.active_before_start = GUARD.active;
  auto targets = server_targets(config_text);
  const auto mark = singbox_mark(config_text);
  // Marked, sing-box's own lookups pass anyway; the resolver's own rule would let anyone reach it.
  if (targets && !mark)
    if (auto resolver = name_resolver_target(config_text, *targets)) targets->push_back(*resolver);
  auto endpoints = targets ? endpoints_of(*targets, lookup) : Result<std::vector<Endpoint>>(err(targets.error()));
  if (!endpoints) {
    GUARD.failure = endpoints.error();
    log_line(endpoints.error());
    return;
  }
  GuardPlan plan{*endpoints, mark, std::nullopt, allow_lan};
  auto text = ruleset(plan);
  Status loaded = text ? nft_load(*text) : Status(err(text.error()));
  if (!loaded) {
    GUARD.failure = loaded.error();
    log_line(loaded.error());
    return;
  }
  GUARD.active = true;
  GUARD.owner = owner;
  GUARD.plan = std::move(plan);
  GUARD.config = config_text;
  GUARD.failure.reset();
}

void guard_follow_tunnel() {
  stop_follower();
  std::lock_guard work(WORK);
  if (try_open_tunnel(GUARD)) return;
  FOLLOWER = std::thread(follow);
}

void guard_start_failed() {
  bool keep;
  {
    std::lock_guard work(WORK);
    keep = GUARD.active_before_start;
  }
  if (!keep) guard_end();
}

void guard_end() {
  stop_follower();
  std::lock_guard work(WORK);
  // Only a table this helper put in place is removed: nothing touches nftables otherwise.
  if (GUARD.active)
    if (auto removed = nft_load(removal()); !removed) log_line(removed.error());
  GUARD = Guard{};
}

void guard_remove_leftovers() {
  RunOptions options;
  options.timeout = kNftTimeout;
  auto listed = run_process({"nft", "list", "table", kTableFamily, kTableName}, options);
  if (!listed || !listed->success()) return;
  if (auto removed = nft_load(removal()); !removed) log_line("a leftover table could not be removed: " + removed.error());
  else log_line("removed the table an earlier run left");
}

}  // namespace kivo::helper_guard
