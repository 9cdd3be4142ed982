#include "guard/kill_switch.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/process.h"
#include "guard/guard_record.h"
#include "guard/guard_rules.h"
#include "resolver/tun_link.h"
#include "state_file.h"

namespace kivo::helper_guard {
namespace {

using namespace std::chrono_literals;

// sing-box brings its link up within a second or two; past this the table stays as it is.
constexpr auto kFollowFor = 60s;
constexpr auto kNftTimeout = 10s;

void log_line(const std::string& text) { std::fprintf(stderr, "kill switch: %s\n", text.c_str()); }

// Addresses each server name had when last looked up: after a drop the helper's own lookups are
// blocked too, and the same server is still allowed by what it was.
std::mutex RESOLVED_MUTEX;
std::map<std::string, std::vector<IpAddress>> RESOLVED;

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

// The table for `plan`, in one transaction.
Status load_plan(const GuardPlan& plan) {
  KIVO_TRY(auto text, ruleset(plan));
  return nft_load(text);
}

// Server names of one start: each looked up in its own thread, all of them within one deadline,
// so a slow resolver costs a start at most that long and holds up no one else.
constexpr std::size_t kMaxNames = 64;
constexpr auto kLookupDeadline = 5s;
constexpr std::size_t kMaxCachedNames = 256;

std::vector<IpAddress> lookup(const std::string& host);

Result<std::map<std::string, std::vector<IpAddress>>> lookup_all(const std::vector<ServerTarget>& targets) {
  std::vector<std::string> names;
  for (const auto& t : targets)
    if (!parse_ip(t.host) && std::find(names.begin(), names.end(), t.host) == names.end()) {
      if (names.size() == kMaxNames)
        return err("the configuration names more than " + std::to_string(kMaxNames) + " server names");
      names.push_back(t.host);
    }
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::map<std::string, std::vector<IpAddress>> found;
    std::size_t left = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->left = names.size();
  for (const auto& name : names) {
    try {
      // Detached: one that outlives the deadline finishes into a result nobody reads any more.
      std::thread([shared, name] {
        auto addresses = lookup(name);
        std::lock_guard lock(shared->mu);
        shared->found[name] = std::move(addresses);
        --shared->left;
        shared->done.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(shared->mu);
      --shared->left;
    }
  }
  std::unique_lock lock(shared->mu);
  shared->done.wait_for(lock, kLookupDeadline, [&] { return shared->left == 0; });
  auto found = shared->found;
  lock.unlock();
  // What was not answered in time goes by what the name had last.
  std::lock_guard cache(RESOLVED_MUTEX);
  for (const auto& name : names)
    if (found[name].empty())
      if (auto known = RESOLVED.find(name); known != RESOLVED.end()) found[name] = known->second;
  return found;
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
  std::lock_guard lock(RESOLVED_MUTEX);
  if (!out.empty()) {
    if (RESOLVED.size() >= kMaxCachedNames && !RESOLVED.contains(host)) RESOLVED.clear();
    RESOLVED[host] = out;
  } else if (auto known = RESOLVED.find(host); known != RESOLVED.end()) {
    out = known->second;
  }
  return out;
}

BlockRecord record_of(const GuardState& g) { return BlockRecord{g.owner, g.plan, g.tun_address}; }

// The record follows the table.
void write_record(const GuardState& g) {
  if (auto written = write_block_record(unix_main::state_dir(), record_of(g)); !written)
    log_line("the block could not be written down: " + written.error());
}

// True once the link is open in the table (or following is pointless).
bool try_open_tunnel(GuardState& g) {
  if (!g.active) return true;
  if (!g.tun_address) {
    g.failure = "the configuration gives its TUN inbound no IPv4 address";
    return true;
  }
  auto link = helper_dns::link_with_address(*g.tun_address, g.existed_before);
  if (!link) return false;
  if (g.plan.tunnel_link == link->name) return true;
  GuardPlan plan = g.plan;
  plan.tunnel_link = link->name;
  if (Status loaded = load_plan(plan); !loaded) {
    g.failure = loaded.error();
    log_line(loaded.error());
    return true;
  }
  g.plan = std::move(plan);
  g.failure.reset();
  write_record(g);
  return true;
}

void start_following(GuardState& g) {
  if (try_open_tunnel(g)) g.follow_until.reset();
  else g.follow_until = std::chrono::steady_clock::now() + kFollowFor;
}

}  // namespace

std::string guard_state(const GuardState& g, bool singbox_running) {
  if (g.failure) return "failed: " + *g.failure;
  if (!g.active) return "off";
  return singbox_running ? "on" : "blocking";
}

std::optional<uid_t> guard_owner(const GuardState& g) {
  if (!g.active) return std::nullopt;
  return g.owner;
}

Result<PreparedBlock> guard_prepare(const unix_main::ConfigFacts& config, bool allow_lan) {
  if (!config.servers) return err(config.servers.error());
  auto targets = *config.servers;
  // Marked, sing-box's own lookups pass anyway; the resolver's own rule would let anyone reach it.
  if (!config.mark && config.name_resolver) targets.push_back(*config.name_resolver);
  KIVO_TRY(auto addresses, lookup_all(targets));
  KIVO_TRY(auto endpoints, endpoints_of(targets, [&addresses](const std::string& host) { return addresses[host]; }));
  PreparedBlock block{GuardPlan{std::move(endpoints), config.mark, std::nullopt, allow_lan}, config.tun_address, {}};
  KIVO_TRY(block.text, ruleset(block.plan));
  return block;
}

Status guard_begin(GuardState& g, uid_t owner, PreparedBlock block) {
  GuardState next = g;
  next.active = true;
  next.owner = owner;
  next.plan = std::move(block.plan);
  next.tun_address = std::move(block.tun_address);
  next.failure.reset();
  next.follow_until.reset();
  next.before_start = g.active ? std::optional(record_of(g)) : std::nullopt;
  // Written down before it is loaded: a table stands only with its record, so a helper that
  // starts after a crash never finds a block it cannot put back.
  if (auto written = write_block_record(unix_main::state_dir(), record_of(next)); !written) {
    log_line("the block could not be written down: " + written.error());
    return err("the block could not be written down: " + written.error());
  }
  if (Status loaded = nft_load(block.text); !loaded) {
    log_line(loaded.error());
    if (g.active) write_record(g);
    else remove_block_record(unix_main::state_dir());
    return loaded;
  }
  g = std::move(next);
  return {};
}

void guard_follow_tunnel(GuardState& g, const helper_dns::LinkSet& existed_before) {
  g.existed_before = existed_before;
  start_following(g);
}

void guard_follow_step(GuardState& g) {
  if (!g.follow_until) return;
  if (try_open_tunnel(g)) {
    g.follow_until.reset();
  } else if (std::chrono::steady_clock::now() >= *g.follow_until) {
    g.follow_until.reset();
    g.failure = "the tunnel's link did not come up";
    log_line(*g.failure);
  }
}

void guard_start_failed(GuardState& g) {
  g.follow_until.reset();
  if (!g.active) return;
  if (!g.before_start) {
    if (auto removed = nft_load(removal()); !removed) log_line(removed.error());
    remove_block_record(unix_main::state_dir());
    g = GuardState{};
    return;
  }
  // The block that stood before this start stays, for the servers it was made for.
  const BlockRecord old = *g.before_start;
  if (Status loaded = load_plan(old.plan); !loaded) log_line(loaded.error());
  g.owner = old.owner;
  g.plan = old.plan;
  g.tun_address = old.tun_address;
  g.before_start.reset();
  write_record(g);
}

void guard_end(GuardState& g) {
  // Only a table this helper put in place is removed: nothing touches nftables otherwise.
  if (g.active)
    if (auto removed = nft_load(removal()); !removed) log_line(removed.error());
  remove_block_record(unix_main::state_dir());
  g = GuardState{};
}

GuardState guard_restore(bool session_taken_back, const helper_dns::LinkSet& existed_before) {
  auto record = read_block_record(unix_main::state_dir());
  if (!record) {
    // Fails closed: an unreadable record leaves whatever table stands.
    log_line("the block written down cannot be read (" + record.error() + "); the table is kept as it is");
    return {};
  }
  if (!*record) {
    RunOptions options;
    options.timeout = kNftTimeout;
    auto listed = run_process({"nft", "list", "table", kTableFamily, kTableName}, options);
    if (!listed || !listed->success()) return {};
    if (auto removed = nft_load(removal()); !removed) log_line("a table no record owns could not be removed: " + removed.error());
    else log_line("removed a table that no record owns");
    return {};
  }
  BlockRecord block = std::move(**record);
  // A link that went with its sing-box may be another program's by now.
  if (!session_taken_back) block.plan.tunnel_link.reset();
  GuardState g;
  g.owner = block.owner;
  g.plan = block.plan;
  g.tun_address = block.tun_address;
  g.existed_before = existed_before;
  Status loaded = load_plan(g.plan);
  // Whatever nft did, the block is the owner's: a table that was left stays theirs to end, and
  // the record stays for the next start of the helper to try again.
  g.active = true;
  if (!loaded) {
    g.failure = loaded.error();
    log_line("the block of uid " + std::to_string(block.owner) + " could not be put back: " + loaded.error());
    return g;
  }
  write_record(g);
  log_line("put back the block of uid " + std::to_string(block.owner) +
           (session_taken_back ? " with its session" : " (its sing-box is not running: traffic stays blocked)"));
  if (session_taken_back && !g.plan.tunnel_link) start_following(g);
  return g;
}

}  // namespace kivo::helper_guard
