/*
 * Builds the allowlist tree that the configuration checker walks, once, on the first call to
 * root(). Table owns every Node in a deque and hands out pointers to them. build assembles the
 * tree from the leaves up, and leaf nodes such as `any` and `port` are shared by many members.
 * typed merges the members of its variants so a "type" object can be checked before its type is
 * known. The nodes are never changed after construction.
 */
#include "config_allowlist.h"

#include <algorithm>
#include <deque>

#include "core/dns_check.h"

namespace kivo::unix_main::allowlist {
namespace {

using Members = std::vector<std::pair<std::string_view, const Node*>>;

class Table {
 public:
  // build runs in the constructor, so root_ is set before root() can be called.
  Table() { root_ = build(); }
  const Node& root() const { return *root_; }

 private:
  // A deque keeps existing elements in place when one is added at the end, so pointers returned
  // earlier stay valid.
  const Node* add(Node n) { return &nodes_.emplace_back(std::move(n)); }
  const Node* object(Members m) { return add(Node{.kind = Kind::kObject, .members = std::move(m)}); }
  // The members of all variants together, so that each is judged as it comes, before or after
  // the type; a member has the same shape in every variant that has it.
  const Node* typed(Members v) {
    // Each member name is kept once, in the shape of the first variant that has it. For example,
    // "server" of remote_dns is added for "udp", and "tcp", "tls" and "https" add nothing new.
    Members all;
    for (const auto& [type, variant] : v)
      for (const auto& member : variant->members)
        if (std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.first == member.first; }) == all.end())
          all.push_back(member);
    return add(Node{.kind = Kind::kTyped, .members = std::move(all), .variants = std::move(v)});
  }
  const Node* array(const Node* e) { return add(Node{.kind = Kind::kArray, .element = e}); }
  // A plain text node accepts any string unless `t` says otherwise.
  const Node* text(Text t = Text::kAny, std::vector<std::string_view> one_of = {}) {
    return add(Node{.kind = Kind::kString, .text = t, .one_of = std::move(one_of)});
  }
  // The checker refuses any value above `max`; negative numbers and fractions never reach this
  // node.
  const Node* uint(std::uint64_t max) { return add(Node{.kind = Kind::kUint, .max = max}); }
  const Node* boolean() { return add(Node{.kind = Kind::kBool}); }

  const Node* build() {
    // These four leaves are shared by every member that takes their shape.
    const Node* any = text();
    const Node* strings = array(any);
    const Node* flag = boolean();
    const Node* port = uint(65535);

    // DNS servers as dnsServerFromAddress makes them.
    const Node* local_dns = object({{"tag", any}});
    // The remote server's port is limited to 0..65535 like every other port.
    const Node* remote_dns = object({{"tag", any}, {"server", any}, {"server_port", port}, {"detour", any}});
    // Any other "type" than these five is refused by the checker.
    const Node* dns_servers = array(typed({{"local", local_dns}, {"udp", remote_dns}, {"tcp", remote_dns},
                                           {"tls", remote_dns}, {"https", remote_dns}}));
    // A rule routes names to a server, or is the DNS check's, whose answer is fixed.
    const Node* dns_rule = object({{"domain_suffix", strings},
                                   {"rule_set", strings},
                                   {"server", any},
                                   {"action", text(Text::kOneOf, {"predefined"})},
                                   {"answer", array(text(Text::kOneOf, {dns_check::kAnswer}))}});
    const Node* dns = object({{"servers", dns_servers},
                              {"rules", array(dns_rule)},
                              {"final", any},
                              {"strategy", text(Text::kOneOf, {"ipv4_only", "ipv6_only", "prefer_ipv4", "prefer_ipv6"})}});

    // The tun inbound's mtu reuses the port node, so it is limited to 0..65535.
    const Node* tun = object({{"tag", any},
                              {"address", strings},
                              {"mtu", port},
                              {"auto_route", flag},
                              {"strict_route", flag},
                              {"stack", text(Text::kOneOf, {"system", "gvisor", "mixed"})}});
    const Node* outbound_direct = object({{"tag", any}});
    const Node* shadowsocks = object(
        {{"tag", any}, {"server", any}, {"server_port", port}, {"method", any}, {"password", any}});

    // Route rule actions are limited to these four words; the outbound named is any text.
    const Node* route_rule = object({{"action", text(Text::kOneOf, {"route", "sniff", "hijack-dns", "reject"})},
                                     {"protocol", any},
                                     {"ip_is_private", flag},
                                     {"ip_cidr", strings},
                                     {"domain_suffix", strings},
                                     {"rule_set", strings},
                                     {"outbound", any}});
    const Node* format = text(Text::kOneOf, {"binary", "source"});
    // A remote rule set may only be fetched over https; download_detour and update_interval are
    // any text.
    const Node* remote_set = object({{"tag", any},
                                     {"format", format},
                                     {"url", text(Text::kHttpsUrl)},
                                     {"download_detour", any},
                                     {"update_interval", any}});
    // Local rule sets and the cache file must be files in the data folder, as the checker's file
    // rule decides.
    const Node* local_set = object({{"tag", any}, {"format", format}, {"path", text(Text::kFile)}});
    const Node* route = object({{"rules", array(route_rule)},
                                {"rule_set", array(typed({{"remote", remote_set}, {"local", local_set}}))},
                                {"final", any},
                                {"auto_detect_interface", flag},
                                {"default_mark", uint(0xffffffff)},
                                {"default_domain_resolver", object({{"server", any}})}});

    const Node* experimental =
        object({{"cache_file", object({{"enabled", flag}, {"path", text(Text::kFile)}})},
                // Without its secret the controller would show every account all traffic.
                {"clash_api", add(Node{.kind = Kind::kObject,
                                       .members = {{"external_controller", text(Text::kLoopback)}, {"secret", text(Text::kSecret)}},
                                       .required = {"secret"}})}});

    const Node* level =
        text(Text::kOneOf, {"trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"});
    // The top-level object: any member not named here is refused.
    return object({{"log", object({{"level", level}})},
                   {"dns", dns},
                   {"inbounds", array(typed({{"tun", tun}}))},
                   {"outbounds", array(typed({{"direct", outbound_direct}, {"shadowsocks", shadowsocks}}))},
                   {"route", route},
                   {"experimental", experimental}});
  }

  // Owns every node; root_ points into it.
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

}  // namespace

const Node& root() {
  // A function-local static is built once, on first use, and that initialisation is thread-safe.
  static const Table table;
  return table.root();
}

}  // namespace kivo::unix_main::allowlist
