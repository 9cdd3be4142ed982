#include "guard/guard_record.h"

#include <unistd.h>

#include "core/json.h"
#include "state_file.h"

namespace kivo::helper_guard {
namespace {

constexpr const char* kBlockFile = "kill-switch.json";
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
constexpr std::size_t kMaxServers = 4096;

std::string path_in(const std::string& dir) { return dir + "/" + kBlockFile; }

}  // namespace

std::string block_record_text(const BlockRecord& r) {
  Json j = Json::object();
  j["owner"] = r.owner;
  j["allow_lan"] = r.plan.allow_lan;
  j["mark"] = r.plan.singbox_mark ? Json(*r.plan.singbox_mark) : Json(nullptr);
  Json servers = Json::array();
  for (const auto& e : r.plan.servers) servers.push_back(Json::array({to_string(e.address), e.port}));
  j["servers"] = std::move(servers);
  j["tun_address"] = r.tun_address ? Json(*r.tun_address) : Json(nullptr);
  j["tunnel_link"] = r.plan.tunnel_link ? Json(*r.plan.tunnel_link) : Json(nullptr);
  return j.dump() + "\n";
}

Result<BlockRecord> parse_block_record(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("not a JSON object");
  if (j.size() != 6) return err("unexpected members");
  BlockRecord r;
  auto owner = j.find("owner");
  if (owner == j.end() || !owner->is_number_unsigned() || owner->get<std::uint64_t>() >= 0xffffffffu)
    return err("owner is not a uid");
  r.owner = static_cast<uid_t>(owner->get<std::uint64_t>());
  auto lan = j.find("allow_lan");
  if (lan == j.end() || !lan->is_boolean()) return err("allow_lan is not a boolean");
  r.plan.allow_lan = lan->get<bool>();
  auto mark = j.find("mark");
  if (mark == j.end()) return err("mark is missing");
  if (mark->is_number_unsigned() && mark->get<std::uint64_t>() > 0 && mark->get<std::uint64_t>() <= 0xffffffffu)
    r.plan.singbox_mark = static_cast<std::uint32_t>(mark->get<std::uint64_t>());
  else if (!mark->is_null()) return err("mark is not a mark");
  auto servers = j.find("servers");
  if (servers == j.end() || !servers->is_array() || servers->size() > kMaxServers) return err("servers is not a list");
  for (const auto& s : *servers) {
    if (!s.is_array() || s.size() != 2 || !s[0].is_string() || !s[1].is_number_unsigned() || s[1].get<std::uint64_t>() == 0 ||
        s[1].get<std::uint64_t>() > 65535)
      return err("a server is not an address and a port");
    auto address = parse_ip(s[0].get<std::string>());
    if (!address) return err("a server's address is not an address");
    r.plan.servers.push_back(Endpoint{*address, static_cast<std::uint16_t>(s[1].get<std::uint64_t>())});
  }
  auto tun = j.find("tun_address");
  if (tun == j.end()) return err("tun_address is missing");
  if (tun->is_string()) {
    auto address = parse_ip(tun->get<std::string>());
    if (!address || address->v6) return err("tun_address is not an IPv4 address");
    r.tun_address = to_string(*address);
  } else if (!tun->is_null()) {
    return err("tun_address is neither an address nor null");
  }
  auto link = j.find("tunnel_link");
  if (link == j.end()) return err("tunnel_link is missing");
  if (link->is_string()) {
    if (!is_link_name(link->get<std::string>())) return err("tunnel_link is not a link name");
    r.plan.tunnel_link = link->get<std::string>();
  } else if (!link->is_null()) {
    return err("tunnel_link is neither a link name nor null");
  }
  return r;
}

Status write_block_record(const std::string& dir, const BlockRecord& record) {
  return unix_main::write_state_file(dir, kBlockFile, block_record_text(record));
}

void remove_block_record(const std::string& dir) { ::unlink(path_in(dir).c_str()); }

Result<std::optional<BlockRecord>> read_block_record(const std::string& dir) {
  KIVO_TRY(auto text, unix_main::read_small_file(path_in(dir), kMaxRecordBytes));
  if (!text) return std::optional<BlockRecord>();
  KIVO_TRY(auto record, parse_block_record(*text));
  return std::optional<BlockRecord>(std::move(record));
}

}  // namespace kivo::helper_guard
