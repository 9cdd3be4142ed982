// Times the helper's check of a typical configuration of about 100 KB (the builder's shape, with
// long domain lists as a smart profile has them) and prints the median. Usage: helper_check_bench [COUNT].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_check.h"

namespace {

using json = nlohmann::ordered_json;

std::string typical_config(const std::string& data_dir) {
  json domains = json::array();
  for (int i = 0; domains.dump().size() < 40000; ++i) domains.push_back("site" + std::to_string(i) + ".example.com");
  json rule_sets = json::array();
  for (const char* tag : {"geosite-cn", "geoip-cn", "geosite-apple"})
    rule_sets.push_back({{"type", "local"}, {"tag", tag}, {"format", "binary"},
                         {"path", data_dir + "/rule-sets/" + tag + ".srs"}});
  json config = {
      {"log", {{"level", "info"}}},
      {"dns",
       {{"servers", {{{"type", "tcp"}, {"tag", "dns-proxy"}, {"server", "1.1.1.1"}, {"detour", "proxy"}},
                     {{"type", "udp"}, {"tag", "dns-direct"}, {"server", "223.5.5.5"}},
                     {{"type", "udp"}, {"tag", "dns-bootstrap"}, {"server", "1.1.1.1"}}}},
        {"rules", {{{"domain_suffix", domains}, {"server", "dns-direct"}},
                   {{"rule_set", {"geosite-cn"}}, {"server", "dns-direct"}}}},
        {"final", "dns-proxy"},
        {"strategy", "ipv4_only"}}},
      {"inbounds", {{{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}, {"mtu", 1500},
                     {"auto_route", true}, {"strict_route", true}, {"stack", "mixed"}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}},
                     {{"type", "shadowsocks"}, {"tag", "proxy"}, {"server", "203.0.113.10"}, {"server_port", 8388},
                      {"method", "2022-blake3-aes-128-gcm"}, {"password", "a:b"}}}},
      {"route", {{"rules", {{{"action", "sniff"}},
                            {{"protocol", "dns"}, {"action", "hijack-dns"}},
                            {{"ip_is_private", true}, {"outbound", "direct"}},
                            {{"domain_suffix", domains}, {"outbound", "direct"}},
                            {{"rule_set", {"geosite-cn", "geoip-cn"}}, {"outbound", "direct"}}}},
                 {"rule_set", rule_sets},
                 {"final", "proxy"},
                 {"auto_detect_interface", true},
                 {"default_mark", 0x4b69},
                 {"default_domain_resolver", {{"server", "dns-bootstrap"}}}}},
      {"experimental", {{"cache_file", {{"enabled", true}, {"path", data_dir + "/cache.db"}}},
                        {"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "0123456789abcdef"}}}}},
  };
  return config.dump(2);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::string data_dir = "/home/user/.local/share/dev.kivo.desktop";
  const std::string text = typical_config(data_dir);
  if (auto ok = kivo::unix_main::check_config(text, {data_dir}); !ok) {
    std::fprintf(stderr, "the typical configuration was refused: %s\n", ok.error().c_str());
    return 1;
  }
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = kivo::unix_main::check_config(text, {data_dir});
    auto t1 = std::chrono::steady_clock::now();
    if (!r) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("configuration check: %zu bytes, %d runs, median %.1f us, p99 %.1f us\n", text.size(), count,
              us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]);
  return 0;
}
