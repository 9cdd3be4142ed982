// What the helper's configuration fuzzers share: the check's rules, and a mutator that edits a
// configuration as JSON (values, list elements, members) half the time, so that most inputs pass
// the JSON parser and reach the allowlist and the parts behind it; the other half are libFuzzer's
// own byte mutations, for the parser itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_check.h"
#include "config_facts.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace kivo::fuzz {

// The data folder the seeds' local files lie in (helper/fuzz/make-seeds.sh).
inline const unix_main::ConfigRules& rules() {
  static const unix_main::ConfigRules r{"/home/kivo-fuzz/.local/share/dev.kivo.desktop"};
  return r;
}

[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", why.c_str());
  std::abort();
}

inline bool same_facts(const unix_main::ConfigFacts& a, const unix_main::ConfigFacts& b) {
  if (a.tun_address != b.tun_address || a.mark != b.mark || a.name_resolver != b.name_resolver) return false;
  if (a.servers.ok() != b.servers.ok()) return false;
  return a.servers ? *a.servers == *b.servers : a.servers.error() == b.servers.error();
}

namespace detail {

using nlohmann::json;

// Values the allowlist and the parts behind it judge: addresses in their odd forms, names, ports
// and marks at their edges, paths, and text with bytes that must never reach nft.
inline const std::vector<json>& interesting() {
  static const std::vector<json> values = {
      "203.0.113.10", "2001:db8::7", "::ffff:198.51.100.1", "::", "0.0.0.0", "255.255.255.255",
      "fe80::1%eth0", "[2001:db8::1]", "10.0.0.0/8", "1.2.3.4 accept", std::string("1.2.3.4\0x", 9),
      std::string("::1\0::2", 7), "vpn.example.net", "a-b.c", "-x.example", "x..y", "accept", "lo",
      "172.19.0.1/30", "172.19.0.1", std::string("172.19.0.1\0/30", 14), "fdfe:dcba:9876::1/126",
      "dns-bootstrap", "dns-direct", "proxy", "direct", "tun", "udp", "tcp", "tls", "https", "local",
      "shadowsocks", "remote", "127.0.0.1:9090", "[::1]:1", "https://example.net/x.srs",
      "/home/kivo-fuzz/.local/share/dev.kivo.desktop/cache.db", "rule-sets/x.srs", "../x", "$HOME",
      "\"lo\"; flush ruleset", "a\nb", "", 0, 1, 53, 443, 65535, 65536, 19305, 4294967295u,
      4294967296u, json::array(), json::object(), true, false};
  return values;
}

inline const std::vector<std::string>& member_names() {
  static const std::vector<std::string> names = {
      "type", "tag", "server", "server_port", "detour", "address", "default_mark", "default_domain_resolver",
      "outbounds", "inbounds", "dns", "servers", "route", "rules", "rule_set", "path", "url", "password",
      "method", "final", "experimental", "clash_api", "secret", "external_controller", "cache_file"};
  return names;
}

// Every node, and apart the values of members the helper's parts read (server, address, ...),
// which are picked more often than their share of a configuration of long name lists.
inline void collect(json& node, std::vector<json*>& out, std::vector<json*>& judged) {
  static const std::vector<std::string> keys = {"server", "server_port", "address", "default_mark", "detour",
                                                "tag", "type", "path", "external_controller", "secret"};
  std::vector<std::pair<json*, bool>> todo{{&node, false}};
  while (!todo.empty()) {
    auto [n, is_judged] = todo.back();
    todo.pop_back();
    out.push_back(n);
    if (is_judged) judged.push_back(n);
    if (n->is_object()) {
      for (auto it = n->begin(); it != n->end(); ++it)
        todo.emplace_back(&it.value(), std::find(keys.begin(), keys.end(), it.key()) != keys.end());
    } else if (n->is_array()) {
      for (auto& child : *n) todo.emplace_back(&child, is_judged);
    }
  }
}

// One edit of `doc`; false when none applied.
inline bool edit(json& doc, std::mt19937& rng) {
  std::vector<json*> nodes, judged;
  collect(doc, nodes, judged);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  json& at = !judged.empty() && rng() % 2 == 0 ? *judged[pick(judged.size())] : *nodes[pick(nodes.size())];
  switch (pick(6)) {
    case 0: {  // a value of its own kind, changed by libFuzzer's byte mutations
      if (!at.is_string()) return false;
      std::string s = at.get<std::string>();
      std::size_t max = s.size() + 16;
      s.resize(max);
      s.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(s.data()), at.get_ref<const std::string&>().size(), max));
      at = s;
      return true;
    }
    case 1: at = interesting()[pick(interesting().size())]; return true;
    case 2: at = *nodes[pick(nodes.size())]; return true;  // a copy of another part
    case 3: {  // a list grows (up to the cap, through repeated copies) or shrinks
      if (!at.is_array() || at.empty()) return false;
      if (rng() % 3 == 0) {
        at.erase(pick(at.size()));
      } else {
        json copy = at[pick(at.size())];
        for (std::size_t n = 1 + (rng() % 4 == 0 ? pick(256) : 0); n > 0; --n) at.push_back(copy);
      }
      return true;
    }
    case 4: {  // a member goes, or one of a known name comes
      if (!at.is_object()) return false;
      if (!at.empty() && rng() % 2 == 0) {
        auto it = at.begin();
        std::advance(it, pick(at.size()));
        at.erase(it);
      } else {
        at[member_names()[pick(member_names().size())]] = *nodes[pick(nodes.size())];
      }
      return true;
    }
    default: {  // numbers at their edges
      if (!at.is_number()) return false;
      at = interesting()[pick(interesting().size())];
      return true;
    }
  }
}

}  // namespace detail

// Half of the time an edit of the input read as JSON; otherwise (or when it is not JSON, or the
// result does not fit) libFuzzer's own mutation.
inline std::size_t mutate(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed) {
  std::mt19937 rng(seed);
  if (rng() % 2 == 0) {
    auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!doc.is_discarded()) {
      bool changed = false;
      for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) changed = detail::edit(doc, rng) || changed;
      if (changed) {
        std::string text = doc.dump(rng() % 2 ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::ignore);
        if (text.size() <= max_size) {
          std::memcpy(data, text.data(), text.size());
          return text.size();
        }
      }
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace kivo::fuzz
