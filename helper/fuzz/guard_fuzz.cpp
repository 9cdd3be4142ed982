// libFuzzer target: the kill switch's table (built by scripts/fuzz.sh), from configurations that
// pass the check, as the helper builds it (guard_prepare). The nft text holds nothing of the input
// but the addresses and ports the generator parsed and printed itself: read back as tokens, every
// line is a line of the fixed template (the table made with no server and no mark) or a server or
// mark line of the template's shape whose values are exactly the plan's, printed from parsed values.
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_config.h"
#include "guard/guard_rules.h"

namespace {

using kivo::fuzz::fail;
using namespace kivo::helper_guard;
using Tokens = std::vector<std::string>;

// Words, the punctuation { } , ; one token each, and a quoted name (no quote inside) as one token.
Tokens tokens_of(std::string_view line) {
  Tokens out;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ') {
      ++i;
    } else if (c == '{' || c == '}' || c == ',' || c == ';') {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      std::size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) fail("an unclosed quote in the table");
      out.emplace_back(line.substr(i, end + 1 - i));
      i = end + 1;
    } else {
      std::size_t end = line.find_first_of(" {},;\"", i);
      if (end == std::string_view::npos) end = line.size();
      out.emplace_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::vector<Tokens> lines_of(const std::string& text) {
  if (text.empty() || text.back() != '\n') fail("the table does not end with a line");
  std::vector<Tokens> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, end - start);
    for (unsigned char c : line)
      if (c < 0x20 || c >= 0x7f) fail("a byte outside printable ASCII in the table");
    out.push_back(tokens_of(line));
    start = end + 1;
  }
  return out;
}

std::string table_of(const GuardPlan& plan) {
  auto text = ruleset(plan);
  if (!text) fail("no table for a plan of allowed values: " + text.error());
  return *text;
}

// The address as the generator must have printed it: only hex digits, ':' and '.', and read back
// as the same address.
bool printed_address(const std::string& token, const IpAddress& address) {
  for (char c : token)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  auto again = parse_ip(token);
  return again && *again == address && to_string(address) == token;
}

// The fuzzed table against the template of the same link and LAN choice.
void check_table(const GuardPlan& plan) {
  GuardPlan bare = plan;
  bare.servers.clear();
  bare.singbox_mark.reset();
  const auto template_lines = lines_of(table_of(bare));
  const auto lines = lines_of(table_of(plan));
  std::set<std::string> vocabulary;
  for (const auto& line : template_lines) vocabulary.insert(line.begin(), line.end());

  std::vector<Tokens> rest;
  std::size_t server = 0;
  bool marked = false;
  for (const auto& line : lines) {
    if (line.size() == 14 && (line[0] == "ip" || line[0] == "ip6") && line[1] == "daddr") {
      const Tokens shape = {line[0], "daddr", line[2], "meta", "l4proto", "{", "tcp", ",", "udp", "}", "th", "dport", line[12], "accept"};
      if (line != shape || server >= plan.servers.size()) fail("a server line of another shape, or one too many");
      const Endpoint& e = plan.servers[server++];
      if ((line[0] == "ip6") != e.address.v6 || !printed_address(line[2], e.address) || line[12] != std::to_string(e.port))
        fail("a server line that is not the plan's: " + line[2] + " " + line[12]);
      continue;
    }
    if (line.size() == 4 && line[0] == "meta" && line[1] == "mark") {
      if (marked || !plan.singbox_mark || line[2] != std::to_string(*plan.singbox_mark) || line[3] != "accept")
        fail("a mark line that is not the plan's");
      marked = true;
      continue;
    }
    for (const auto& t : line)
      if (!vocabulary.contains(t)) fail("a token outside the template: " + t);
    rest.push_back(line);
  }
  if (server != plan.servers.size()) fail("a server of the plan is missing from the table");
  if (marked != plan.singbox_mark.has_value()) fail("the mark is missing from the table");
  if (rest != template_lines) fail("the template's lines changed with the configuration");
}

// The helper's own look-ups stand in: a name gets addresses made from it, never its text.
std::vector<IpAddress> resolve(const std::string& host) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : host) h = (h ^ c) * 16777619u;
  IpAddress v4;
  v4.bytes = {198, 18, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
  IpAddress v6;
  v6.v6 = true;
  v6.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(h >> 24),
              static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
  if (h % 3 == 0) return {v4};
  if (h % 3 == 1) return {v6};
  return {v4, v6};
}

bool address_chars(std::string_view text, bool v4_only) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || (!v4_only && (std::isxdigit(static_cast<unsigned char>(c)) || c == ':'))))
      return false;
  return true;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed) {
  return kivo::fuzz::mutate(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto checked = kivo::unix_main::check_config(std::string_view(reinterpret_cast<const char*>(data), size), kivo::fuzz::rules());
  if (!checked) return 0;
  const auto facts = kivo::unix_main::config_facts(*checked);
  // What the facts take as an address is an address and nothing else.
  if (facts.tun_address && (!address_chars(*facts.tun_address, true) || !parse_ip(*facts.tun_address)))
    fail("the TUN address is not a plain IPv4 address: " + nlohmann::json(*facts.tun_address).dump());
  if (!facts.servers) return 0;
  auto targets = *facts.servers;
  for (const auto& t : targets) {
    auto ip = parse_ip(t.host);
    if (ip ? !address_chars(t.host, false) : !is_host_name(t.host))
      fail("a server taken that is neither an address nor a name: " + nlohmann::json(t.host).dump());
  }
  // As guard_prepare: the resolver's own address only without the mark.
  if (!facts.mark && facts.name_resolver) targets.push_back(*facts.name_resolver);
  auto endpoints = endpoints_of(targets, resolve);
  if (!endpoints) return 0;
  static const std::vector<std::optional<std::string>> links = {std::nullopt, "tun0", "kivo_t-1.x"};
  for (std::size_t i = 0; i < links.size(); ++i)
    check_table(GuardPlan{*endpoints, facts.mark, links[i], ((size + i) & 1) != 0});
  return 0;
}
