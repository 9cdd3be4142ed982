// The kill switch's table as text: which servers a configuration yields, which values are refused,
// and that every table loads and is removed again by nft, in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "core/process.h"
#include "guard/guard_rules.h"

namespace kivo::helper_guard {
namespace {

// value() throws when the text is refused, so a mistyped test address fails the test at once.
IpAddress ip(const char* text) { return parse_ip(text).value(); }

// Only the outbounds vary. The one tun inbound around them has no server, so it never adds a
// target.
std::string config_with(const std::string& outbounds) {
  return R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],"outbounds":)" + outbounds + "}";
}

// Outbounds without a server, such as direct, give nothing. Each other outbound gives its server
// and port, in order. A refusal names the outbound's index among all outbounds: in the fifth row
// the direct one is [0], so the port-0 one is [1].
TEST(GuardServers, OutboundsGiveTheirServersAndHostileValuesAreRefused) {
  struct Case {
    std::string outbounds;
    std::vector<ServerTarget> want;
    // The server must be a plain address or host name: text with spaces, a newline, quotes, a
    // zone, brackets, a prefix length, a leading hyphen or an embedded NUL is refused. An empty
    // string, a non-string server, and a port missing, 0 or above 65535 are refused too.
    std::string error;  // part of the error text; empty when it succeeds
  } cases[] = {
      {R"([{"type":"direct","tag":"direct"}])", {}, ""},
      {R"([{"type":"shadowsocks","tag":"proxy","server":"203.0.113.1","server_port":8388},{"type":"direct","tag":"direct"}])",
       {{"203.0.113.1", 8388}}, ""},
      {R"([{"type":"shadowsocks","server":"2001:db8::7","server_port":443},{"type":"shadowsocks","server":"vpn.example.net","server_port":1}])",
       {{"2001:db8::7", 443}, {"vpn.example.net", 1}}, ""},
      {R"([{"type":"shadowsocks","server":"203.0.113.1"}])", {}, "outbounds[0] has no server or port"},
      {R"([{"type":"direct"},{"type":"shadowsocks","server":"203.0.113.1","server_port":0}])", {}, "outbounds[1] has no server or port"},
      {R"([{"type":"shadowsocks","server":"203.0.113.1","server_port":70000}])", {}, "has no server or port"},
      {R"([{"type":"shadowsocks","server":7,"server_port":1}])", {}, "has no server or port"},
      {R"([{"type":"shadowsocks","server":"1.2.3.4 accept; flush ruleset","server_port":1}])", {}, "neither an address nor a host name"},
      {R"([{"type":"shadowsocks","server":"a.example\n}","server_port":1}])", {}, "neither an address nor a host name"},
      {R"([{"type":"shadowsocks","server":"\"lo\"","server_port":1}])", {}, "neither an address nor a host name"},
      {R"([{"type":"shadowsocks","server":"fe80::1%eth0","server_port":1}])", {}, "neither an address nor a host name"},
      {R"([{"type":"shadowsocks","server":"[2001:db8::1]","server_port":1}])", {}, "neither an address nor a host name"},
      {R"([{"type":"shadowsocks","server":"10.0.0.0/8","server_port":1}])", {}, "neither an address nor a host name"},
      {R"([{"type":"shadowsocks","server":"","server_port":1}])", {}, "neither an address nor a host name"},
      {R"([{"type":"shadowsocks","server":"-x.example","server_port":1}])", {}, "neither an address nor a host name"},
      // inet_pton stops at a NUL: what follows it must not pass with the address.
      {R"([{"type":"shadowsocks","server":"203.0.113.1\u0000; flush ruleset","server_port":1}])", {}, "neither an address nor a host name"},
      {R"([{"type":"shadowsocks","server":"::1\u0000x","server_port":1}])", {}, "neither an address nor a host name"},
  };
  for (const auto& c : cases) {
    auto got = server_targets(config_with(c.outbounds));
    if (c.error.empty()) {
      // ASSERT inside the loop ends the whole test at the first row that fails unexpectedly, with
      // the outbounds and the error text.
      ASSERT_TRUE(got) << c.outbounds << " → " << got.error();
      EXPECT_EQ(*got, c.want) << c.outbounds;
    } else {
      ASSERT_FALSE(got) << c.outbounds;
      // Errors are matched as substrings, so a row gives only the distinctive part of the message.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.outbounds << " → " << got.error();
    }
  }
  // Text that is not JSON fails instead of yielding no targets.
  EXPECT_FALSE(server_targets("{not json"));
}

// A server given by name needs sing-box's own lookup, through the default domain resolver outside
// the tunnel: that resolver's address is let through then, and only when it is plain and literal.
TEST(GuardServers, TheNameResolverIsNeededOnlyForServersGivenByName) {
  // The same shadowsocks server given by name and by literal address. Only the named one needs a
  // lookup.
  const std::string named = R"([{"type":"shadowsocks","server":"vpn.example.net","server_port":8388}])";
  const std::string literal = R"([{"type":"shadowsocks","server":"203.0.113.1","server_port":8388}])";
  // Builds dns.servers, outbounds and route.default_domain_resolver.server. The resolver tag
  // defaults to the bootstrap server's.
  auto config = [](const std::string& outbounds, const std::string& servers, const std::string& resolver = "dns-bootstrap") {
    return R"({"dns":{"servers":)" + servers + R"(},"outbounds":)" + outbounds +
           R"(,"route":{"default_domain_resolver":{"server":")" + resolver + R"("}}})";
  };
  // dns-remote goes through the proxy detour and must be ignored. dns-bootstrap is plain UDP with
  // no port, which the first row shows becomes 53.
  const std::string bootstrap = R"([{"type":"udp","tag":"dns-remote","server":"8.8.8.8","detour":"proxy"},{"type":"udp","tag":"dns-bootstrap","server":"1.1.1.1"}])";
  struct Case {
    std::string config;
    std::optional<ServerTarget> want;
  } cases[] = {
      {config(named, bootstrap), ServerTarget{"1.1.1.1", 53}},
      {config(literal, bootstrap), std::nullopt},
      {config(named, R"([{"type":"tcp","tag":"dns-bootstrap","server":"2001:db8::53","server_port":5353}])"), ServerTarget{"2001:db8::53", 5353}},
      {config(named, R"([{"type":"udp","tag":"dns-bootstrap","server":"1.1.1.1","detour":"proxy"}])"), std::nullopt},
      {config(named, R"([{"type":"https","tag":"dns-bootstrap","server":"1.1.1.1"}])"), std::nullopt},
      {config(named, R"([{"type":"local","tag":"dns-bootstrap"}])"), std::nullopt},
      {config(named, R"([{"type":"udp","tag":"dns-bootstrap","server":"dns.example.net"}])"), std::nullopt},
      {config(named, R"([{"type":"udp","tag":"dns-bootstrap","server":"1.1.1.1; accept"}])"), std::nullopt},
      {config(named, R"([{"type":"udp","tag":"dns-bootstrap","server":"1.1.1.1","server_port":0}])"), std::nullopt},
      {config(named, bootstrap, "dns-missing"), std::nullopt},
      {R"({"route":[1],"dns":{"servers":{}},"outbounds":)" + named + "}", std::nullopt},
      {R"({"route":{"default_domain_resolver":{"server":7}},"dns":{"servers":[7]},"outbounds":)" + named + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto targets = server_targets(c.config);
    // When server_targets fails, a list holding one named target is passed instead, so the
    // resolver check still runs as for a name.
    EXPECT_EQ(name_resolver_target(c.config, targets ? *targets : std::vector<ServerTarget>{{"x.example", 1}}), c.want)
        << c.config;
  }
}

// Only a JSON number from 1 to 4294967295 is taken: 0, 2^32, a negative number, a hex string, an
// array route and a missing key all give none.
TEST(GuardServers, SingBoxsMarkIsTheConfigurationsDefaultMark) {
  struct Case {
    const char* config;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {R"({"route":{"default_mark":19305}})", 19305},
      {R"({"route":{"default_mark":4294967295}})", 0xffffffffu},
      {R"({"route":{"default_mark":0}})", std::nullopt},
      {R"({"route":{"default_mark":4294967296}})", std::nullopt},
      {R"({"route":{"default_mark":"0x4b69"}})", std::nullopt},
      {R"({"route":{"default_mark":-1}})", std::nullopt},
      {R"({"route":[]})", std::nullopt},
      {R"({"route":{}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(singbox_mark(c.config), c.want) << c.config;
}

// Parsing is strict and printing canonical: "2001:DB8:0:0::1" comes back as "2001:db8::1". Leading
// zeros, three-part IPv4, hex parts, trailing whitespace, prefixes and zones are refused.
TEST(GuardServers, AddressesAreParsedAndPrintedAgain) {
  struct Case {
    std::string text;
    // A nullptr in this field marks a refused address.
    const char* printed;  // nullptr: refused
  } cases[] = {
      {"203.0.113.1", "203.0.113.1"},       {"2001:DB8:0:0::1", "2001:db8::1"}, {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"0203.0.113.1", nullptr},            {"203.0.113", nullptr},             {"203.0.113.1 ", nullptr},
      {"203.0.113.1\n", nullptr},           {"1.2.3.4/32", nullptr},            {"fe80::1%lo", nullptr},
      {"0x7f.0.0.1", nullptr},              {std::string("203.0.113.1\0x", 13), nullptr},
      {std::string("2001:db8::1\0", 12), nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_ip(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(to_string(*a), c.printed);
    }
  }
}

TEST(GuardServers, NamesAreLookedUpAndAddressesAreNot) {
  std::vector<std::string> asked;
  // The fake records every name asked and answers only vpn.example.net, with a duplicate address
  // among its answers.
  Resolver fake = [&asked](const std::string& host) {
    asked.push_back(host);
    if (host == "vpn.example.net") return std::vector<IpAddress>{ip("198.51.100.9"), ip("2001:db8::9"), ip("198.51.100.9")};
    return std::vector<IpAddress>{};
  };
  auto got = endpoints_of({{"203.0.113.1", 8388}, {"vpn.example.net", 443}, {"203.0.113.1", 8388}}, fake);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<Endpoint>{{ip("203.0.113.1"), 8388}, {ip("198.51.100.9"), 443}, {ip("2001:db8::9"), 443}}));
  // Literal addresses are never passed to the resolver.
  EXPECT_EQ(asked, std::vector<std::string>{"vpn.example.net"});

  auto unknown = endpoints_of({{"nowhere.example", 1}}, fake);
  ASSERT_FALSE(unknown);
  // An empty answer is an error naming the host.
  EXPECT_EQ(unknown.error(), "cannot resolve the VPN server nowhere.example");
  // A server text with a space fails as well.
  EXPECT_FALSE(endpoints_of({{"a b", 1}}, fake));
}

TEST(GuardRuleset, WhatItAllowsFollowsThePlan) {
  // The fields are the endpoints, sing-box's mark, the tunnel link and whether the local network
  // is allowed. The mark 0x4b69 is written in decimal, as 19305.
  GuardPlan plan{{{ip("203.0.113.1"), 8388}, {ip("2001:db8::7"), 443}}, 0x4b69, std::string("tun0"), false};
  auto text = ruleset(plan).value();
  // IPv4 goes under "ip daddr" and IPv6 under "ip6 daddr", each for TCP and UDP to its port. The
  // tunnel, loopback, the mark, and DHCP (68 to 67) and DHCPv6 (546 to 547) are let through. The
  // forward hook drops by policy.
  for (const char* line : {"ip daddr 203.0.113.1 meta l4proto { tcp, udp } th dport 8388 accept",
                           "ip6 daddr 2001:db8::7 meta l4proto { tcp, udp } th dport 443 accept",
                           "oifname \"tun0\" accept", "iifname \"tun0\" accept", "oifname \"lo\" accept",
                           "meta mark 19305 accept",
                           "udp sport 68 udp dport 67 accept", "udp sport 546 udp dport 547 accept",
                           "type filter hook forward priority filter; policy drop;"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("192.168.0.0/16"), std::string::npos) << "the local network only when asked";
  // The table is made, deleted and made again in one transaction: never a moment without it.
  EXPECT_EQ(text.rfind("table inet kivo_guard\ndelete table inet kivo_guard\ntable inet kivo_guard {\n", 0), 0u) << text;

  // The second plan turns the local network on and drops both the tunnel link and the mark.
  plan.allow_lan = true;
  plan.tunnel_link.reset();
  plan.singbox_mark.reset();
  text = ruleset(plan).value();
  EXPECT_NE(text.find("192.168.0.0/16"), std::string::npos);
  EXPECT_NE(text.find("fe80::/10"), std::string::npos);
  EXPECT_EQ(text.find("tun0"), std::string::npos) << "no tunnel link before sing-box brings it up";
  EXPECT_EQ(text.find("meta mark"), std::string::npos) << "no mark without one in the configuration";

  // Each name is refused: an embedded quote, an empty name, 17 characters, a space, "..", and a
  // trailing newline.
  for (const char* bad : {"tun0\" accept", "", "a-name-too-long-x", "tun 0", "..", "tun0\n"}) {
    plan.tunnel_link = bad;
    EXPECT_FALSE(ruleset(plan)) << bad;
  }
}

// nft reads every table the generator makes, replaces one with the next, and the removal leaves
// nothing, whether or not a table is there: all inside a network namespace made for this test.
TEST(GuardRuleset, TablesLoadReplaceAndGoInANamespaceOfTheTestsOwn) {
  // The plans go from empty to full, and the last one differs from the others in link, address and
  // mark.
  const std::vector<GuardPlan> plans = {
      {{}, std::nullopt, std::nullopt, false},
      {{{ip("203.0.113.1"), 8388}}, 1, std::nullopt, true},
      {{{ip("203.0.113.1"), 8388}, {ip("2001:db8::7"), 443}}, 0xffffffffu, std::string("tun0"), false},
      {{{ip("198.51.100.9"), 1}}, 0x4b69, std::string("tun1"), true},
  };
  // set -e ends the script at the first nft that fails, giving a non-zero exit. /usr/sbin and
  // /sbin are put on PATH for nft.
  std::string script = "set -e\nPATH=/usr/sbin:/sbin:$PATH\n";
  std::map<std::string, std::string> files;
  char dir_template[] = "/tmp/kivo-guard-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // Writes a table to a file in the temporary folder and returns its path for "nft -f".
  auto add_file = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
  };
  // The removal runs first, when no table exists, and must still succeed under set -e.
  script += "nft -f " + add_file("remove-absent", removal()) + "\n";
  // Each plan is loaded in turn, each one over the table the plan before left.
  for (std::size_t i = 0; i < plans.size(); ++i)
    script += "nft -f " + add_file("plan" + std::to_string(i), ruleset(plans[i]).value()) + "\n";
  // The "---" line splits the output into the final table and the ruleset after removal.
  script += "nft list table inet kivo_guard\necho ---\n";
  script += "nft -f " + add_file("remove", removal()) + "\nnft list ruleset\n";
  // Root makes a plain network namespace; anyone else one of a user namespace of their own.
  std::vector<std::string> argv = geteuid() == 0 ? std::vector<std::string>{"unshare", "--net", "sh", "-c", script}
                                                 : std::vector<std::string>{"unshare", "-rn", "sh", "-c", script};
  auto ran = run_process(argv);
  // The folder goes before any assertion, so a failing run leaves no files behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
  auto listed = ran->out.substr(0, ran->out.find("---"));
  auto after = ran->out.substr(ran->out.find("---") + 3);
  EXPECT_NE(listed.find("oifname \"tun1\" accept"), std::string::npos) << listed;
  EXPECT_NE(listed.find("ip daddr 198.51.100.9"), std::string::npos) << listed;
  // nft lists the mark in hex padded to eight digits: 19305 prints as 0x00004b69.
  EXPECT_NE(listed.find("meta mark 0x00004b69 accept"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("203.0.113.1"), std::string::npos) << "the last table replaced the others:\n" << listed;
  // After the removal no kivo_guard table remains in the ruleset.
  EXPECT_EQ(after.find("kivo_guard"), std::string::npos) << after;
}

}  // namespace
}  // namespace kivo::helper_guard
