#include "dns/macos_dns.h"

#include "core/process.h"
#include "core/utf8.h"

namespace kivo::macos_dns {
namespace {

constexpr const char* kNoService = "could not detect primary network service for DNS override";

std::optional<std::string> run_for_text(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  if (!r.ok() || !r->success()) return std::nullopt;
  return utf8_lossy(r->out);
}

// A service header "(1) Wi-Fi" or "(*) Bluetooth PAN": the part in the parentheses and the name after it.
struct Header {
  std::string_view marker;
  std::string_view name;
};

std::optional<Header> parse_header(std::string_view line) {
  if (!starts_with(line, "(")) return std::nullopt;
  auto close = line.find(')', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return Header{trim_ascii(line.substr(1, close - 1)), trim_ascii(line.substr(close + 1))};
}

}  // namespace

std::optional<std::string> route_interface(std::string_view route_stdout) {
  for (auto raw : split_lines(route_stdout)) {
    auto line = trim_ascii(raw);
    if (!starts_with(line, "interface:")) continue;
    auto name = trim_ascii(line.substr(std::string_view("interface:").size()));
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

bool is_tunnel_device(std::string_view device) { return starts_with(device, "utun") || starts_with(device, "ipsec"); }

std::optional<std::string> service_for_device(std::string_view service_order, std::string_view device) {
  const std::string needle = "Device: " + std::string(device);
  std::optional<std::string> current;
  for (auto raw : split_lines(service_order)) {
    auto line = trim_ascii(raw);
    // A port line is no header even when the port's own name holds parentheses: "(Hardware Port:
    // Ethernet Adapter (en5), Device: en5)".
    if (!starts_with(line, "(Hardware Port:")) {
      if (auto h = parse_header(line); h && !h->name.empty()) current = std::string(h->name);
    }
    // The whole device name must match: "Device: en1" is no match for "Device: en10".
    bool match = false;
    for (auto at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
      auto end = at + needle.size();
      if (end == line.size() || line[end] == ')' || line[end] == ',' || line[end] == ' ' || line[end] == '\t') {
        match = true;
        break;
      }
    }
    if (match) return current;  // none: a device line before any service, so no answer here
  }
  return std::nullopt;
}

std::optional<std::string> first_usable_service(std::string_view service_order) {
  std::optional<std::string> current;
  bool disabled = false;
  auto forget = [&] {
    current.reset();
    disabled = false;
  };
  for (auto raw : split_lines(service_order)) {
    auto line = trim_ascii(raw);
    auto dev_at = line.find("Device:");
    if (starts_with(line, "(Hardware Port:") || dev_at != std::string_view::npos) {
      std::string_view device;
      if (dev_at != std::string_view::npos) {
        device = trim_ascii(line.substr(dev_at + std::string_view("Device:").size()));
        while (!device.empty() && device.back() == ')') device.remove_suffix(1);
        device = trim_ascii(device);
      }
      if (dev_at != std::string_view::npos && !device.empty() && !disabled && !is_tunnel_device(device)) {
        if (current) return current;
        continue;
      }
      forget();
      continue;
    }
    auto h = parse_header(line);
    if (!h) continue;  // the leading note, blank lines, anything else
    auto candidate = h->name;
    if (candidate.empty()) {
      forget();
      continue;
    }
    // networksetup marks a disabled service with "(*)" in place of its number.
    disabled = h->marker == "*" || candidate.back() == '*' ||
               ascii_lower(candidate).find("disabled") != std::string::npos;
    while (!candidate.empty() && candidate.back() == '*') candidate.remove_suffix(1);
    candidate = trim_ascii(candidate);
    if (candidate.empty())
      forget();
    else
      current = std::string(candidate);
  }
  return std::nullopt;
}

Result<std::string> resolve_primary_service() {
  if (auto route = run_for_text({"route", "-n", "get", "default"})) {
    auto iface = route_interface(*route);
    if (iface && !is_tunnel_device(*iface)) {
      if (auto order = run_for_text({"networksetup", "-listnetworkserviceorder"}))
        if (auto service = service_for_device(*order, *iface)) return *service;
    }
  }
  auto order = run_for_text({"networksetup", "-listnetworkserviceorder"});
  if (!order) return err(kNoService);
  if (auto service = first_usable_service(*order)) return *service;
  return err(kNoService);
}

std::vector<std::string> parse_getdnsservers_stdout(std::string_view text) {
  auto trimmed = trim_ascii(text);
  auto lower = ascii_lower(trimmed);
  if (lower.find("aren't any dns servers") != std::string::npos ||
      lower.find("are not any dns servers") != std::string::npos)
    return {};
  std::vector<std::string> out;
  for (auto raw : split_lines(trimmed))
    if (auto line = trim_ascii(raw); !line.empty()) out.emplace_back(line);
  return out;
}

Result<std::vector<std::string>> get_dns_servers(const std::string& service) {
  auto r = run_process({"networksetup", "-getdnsservers", service});
  if (!r.ok()) return err("networksetup getdnsservers: " + start_failure_message(r.error(), "networksetup"));
  if (!r->success()) return err("networksetup -getdnsservers " + service + " failed");
  return parse_getdnsservers_stdout(utf8_lossy(r->out));
}

bool is_tun_dns_active(const std::string& service) {
  auto servers = get_dns_servers(service);
  return servers.ok() && is_only_tun_address(*servers);
}

void flush_dns_cache() {
  RunOptions inherit;
  inherit.capture_stdout = false;
  inherit.capture_stderr = false;
  (void)run_process({"dscacheutil", "-flushcache"}, inherit);
  (void)run_process({"killall", "-HUP", "mDNSResponder"}, inherit);
}

Status set_dns_servers(const std::string& service, const std::vector<std::string>& servers) {
  std::vector<std::string> argv = {"networksetup", "-setdnsservers", service};
  if (servers.empty())
    argv.emplace_back("Empty");
  else
    argv.insert(argv.end(), servers.begin(), servers.end());
  const std::string shown = servers.empty() ? std::string("Empty") : join(servers, " ");

  auto r = run_process(argv);
  if (!r.ok()) {
    const bool tunnel = is_only_tun_address(servers);
    return err("networksetup setdnsservers" + (tunnel ? std::string() : " " + shown) + ": " +
               start_failure_message(r.error(), "networksetup"));
  }
  if (!r->success()) return err("networksetup -setdnsservers " + service + " " + shown + " failed");
  return {};
}

namespace {
Status set_tun(const std::string& service) { return set_dns_servers(service, {kTunDnsAddress}); }
}  // namespace

const DnsTool& tool() {
  static const DnsTool t{resolve_primary_service, get_dns_servers, set_tun, set_dns_servers, flush_dns_cache};
  return t;
}

}  // namespace kivo::macos_dns
