#include "dns/dns_pin.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/file.h"
#include "dns/dns_tool.h"
#include "session/core_prep.h"
#include "session/vpn_state.h"

namespace kivo {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// Creates the directory, then replaces the file whole through a rename, so a reader never sees
// half a file. The error is the system's message.
Status write_file_replacing(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return err(ec.message());
  return write_file_atomically(path.string(), content, 0644);
}

std::optional<std::filesystem::path> data_file(Shell& app, const char* name) {
  auto dir = app_data_dir(app);
  if (!dir.ok()) return std::nullopt;
  return *dir / name;
}

}  // namespace

std::optional<std::filesystem::path> dns_service_pin_path(Shell& app) { return data_file(app, kDnsServiceFileName); }

std::optional<std::string> read_pinned_dns_service_file(Shell& app) {
  auto path = dns_service_pin_path(app);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  auto name = trim_ascii(*text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> load_pinned_dns_service(Shell& app) {
  {
    auto held = VPN.lock();
    if (held.ok() && (*held)->dns_service) {
      auto name = trim_ascii(*(*held)->dns_service);
      if (!name.empty()) return std::string(name);
    }
  }
  return read_pinned_dns_service_file(app);
}

Status save_pinned_dns_service(Shell& app, const std::string& service) {
  KIVO_TRY(auto dir, app_data_dir(app));
  KIVO_CHECK(write_file_replacing(dir / kDnsServiceFileName, service));
  KIVO_TRY(auto held, VPN.lock());
  held->dns_service = service;
  return {};
}

void clear_pinned_dns_service(Shell& app) {
  {
    auto held = VPN.lock();
    if (held.ok()) (*held)->dns_service.reset();
  }
  std::error_code ec;
  if (auto pin = dns_service_pin_path(app)) std::filesystem::remove(*pin, ec);
  if (auto record = data_file(app, kDnsServersFileName)) std::filesystem::remove(*record, ec);
}

bool is_plausible_dns_server(std::string_view s) {
  if (s.empty() || s.size() > 300) return false;
  const char first = s.front();
  if (!((first >= '0' && first <= '9') || (first >= 'a' && first <= 'f') || (first >= 'A' && first <= 'F') ||
        first == ':' || first == '['))
    return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view(".:%#[]_-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string format_dns_servers_record(const DnsServersRecord& record) {
  std::string out = record.service + "\n";
  for (const auto& s : record.servers) out += s + "\n";
  return out;
}

std::optional<DnsServersRecord> parse_dns_servers_record(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.empty()) return std::nullopt;
  DnsServersRecord record;
  record.service = std::string(trim_ascii(lines[0]));
  if (record.service.empty()) return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto server = trim_ascii(lines[i]);
    if (server.empty()) continue;
    if (!is_plausible_dns_server(server)) return std::nullopt;
    record.servers.emplace_back(server);
  }
  return record;
}

std::optional<DnsServersRecord> load_dns_servers_record(Shell& app) {
  auto path = data_file(app, kDnsServersFileName);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  return parse_dns_servers_record(*text);
}

Status save_dns_servers_record(Shell& app, const DnsServersRecord& record) {
  KIVO_TRY(auto dir, app_data_dir(app));
  auto written = write_file_replacing(dir / kDnsServersFileName, format_dns_servers_record(record));
  if (!written) return err("record DNS servers: " + written.error());
  return {};
}

}  // namespace kivo
