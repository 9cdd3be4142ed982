#include "kivo/protocol.h"

#include <cstdlib>
#include <map>

#include "core/json.h"

namespace kivo::protocol {
namespace {

using nlohmann::json;

constexpr const char* kCommands[] = {"ping", "start", "stop", "status"};

// "integer `5`", "string \"x\"", … as the reasons of the backend's argument reader.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: {
      // Long strings are cut: the text ends up in the helper's standard error.
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() <= 64) return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
      return "string " + json(s.substr(0, 64)).dump(-1, ' ', false, json::error_handler_t::replace) + "…";
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const json& v, const char* expected) {
  return err("invalid type: " + describe(v) + ", expected " + expected);
}

// Parses one JSON object and counts how often each of its own keys occurs, because the JSON
// reader keeps only the last of repeated keys. Keys of a `kill_switch` map directly inside it are
// counted as "kill_switch.{key}".
Result<json> parse_object(std::string_view line, std::map<std::string, int>& key_counts) {
  json value;
  std::string top_key;
  try {
    value = json::parse(
        line.begin(), line.end(),
        [&key_counts, &top_key](int depth, json::parse_event_t event, json& parsed) {
          if (event != json::parse_event_t::key) return true;
          if (depth == 1) {
            top_key = parsed.get<std::string>();
            ++key_counts[top_key];
          } else if (depth == 2 && top_key == "kill_switch") {
            ++key_counts["kill_switch." + parsed.get<std::string>()];
          }
          return true;
        });
  } catch (const json::exception& e) {
    return err(e.what());
  }
  if (!value.is_object()) return invalid_type(value, "a map");
  return value;
}

kivo::Status no_repeats(const std::map<std::string, int>& counts, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = counts.find(key);
    if (it != counts.end() && it->second > 1) return err(std::string("duplicate field `") + key + "`");
  }
  return {};
}

Result<std::string> required_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return err(std::string("missing field `") + key + "`");
  if (!it->is_string()) return invalid_type(*it, "a string");
  return it->get<std::string>();
}

// The kill switch member of a start request: absent, or {"allow_lan": boolean} and nothing else.
Result<std::optional<KillSwitch>> kill_switch_of(const json& obj, const std::map<std::string, int>& counts) {
  auto it = obj.find("kill_switch");
  if (it == obj.end()) return std::optional<KillSwitch>();
  if (!it->is_object()) return invalid_type(*it, "a map");
  KIVO_CHECK(no_repeats(counts, {"kill_switch.allow_lan"}));
  for (const auto& [key, value] : it->items())
    if (key != "allow_lan") return err("unknown field `kill_switch." + key + "`, expected `allow_lan`");
  auto lan = it->find("allow_lan");
  if (lan == it->end()) return err("missing field `kill_switch.allow_lan`");
  if (!lan->is_boolean()) return invalid_type(*lan, "a boolean");
  return std::optional<KillSwitch>(KillSwitch{lan->get<bool>()});
}

}  // namespace

std::string encode(const Request& request) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Ping>) out["cmd"] = "ping";
        if constexpr (std::is_same_v<T, Stop>) out["cmd"] = "stop";
        if constexpr (std::is_same_v<T, Status>) out["cmd"] = "status";
        if constexpr (std::is_same_v<T, Start>) {
          out["cmd"] = "start";
          out["bin"] = r.bin;
          out["config"] = r.config;
          out["log"] = r.log;
          if (r.kill_switch) out["kill_switch"] = Json{{"allow_lan", r.kill_switch->allow_lan}};
        }
      },
      request);
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode(const Response& response) {
  Json out = Json::object();
  out["ok"] = response.ok;
  if (response.pid) out["pid"] = *response.pid;
  if (response.error) out["error"] = *response.error;
  if (response.log_tail) out["log_tail"] = *response.log_tail;
  if (response.dns) out["dns"] = *response.dns;
  if (response.kill_switch) out["kill_switch"] = *response.kill_switch;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Request> decode_request(std::string_view line) {
  std::map<std::string, int> counts;
  KIVO_TRY(json obj, parse_object(line, counts));
  KIVO_CHECK(no_repeats(counts, {"cmd"}));
  KIVO_TRY(std::string cmd, required_string(obj, "cmd"));
  if (cmd == "ping") return Request{Ping{}};
  if (cmd == "stop") return Request{Stop{}};
  if (cmd == "status") return Request{Status{}};
  if (cmd == "start") {
    KIVO_CHECK(no_repeats(counts, {"bin", "config", "log", "kill_switch"}));
    KIVO_TRY(std::string bin, required_string(obj, "bin"));
    KIVO_TRY(std::string config, required_string(obj, "config"));
    KIVO_TRY(std::string log, required_string(obj, "log"));
    KIVO_TRY(std::optional<KillSwitch> kill_switch, kill_switch_of(obj, counts));
    return Request{Start{std::move(bin), std::move(config), std::move(log), kill_switch}};
  }
  std::string expected;
  for (const char* c : kCommands) expected += std::string(expected.empty() ? "" : ", ") + "`" + c + "`";
  return err("unknown variant " + describe(obj["cmd"]) + ", expected one of " + expected);
}

Result<Response> decode_response(std::string_view line) {
  std::map<std::string, int> counts;
  KIVO_TRY(json obj, parse_object(line, counts));
  KIVO_CHECK(no_repeats(counts, {"ok", "pid", "error", "log_tail", "dns", "kill_switch"}));
  Response r;
  auto ok = obj.find("ok");
  if (ok == obj.end()) return err("missing field `ok`");
  if (!ok->is_boolean()) return invalid_type(*ok, "a boolean");
  r.ok = ok->get<bool>();
  if (auto pid = obj.find("pid"); pid != obj.end() && !pid->is_null()) {
    if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX)
      return invalid_type(*pid, "an unsigned 32-bit integer");
    r.pid = pid->get<std::uint32_t>();
  }
  for (auto [key, field] : {std::pair{"error", &r.error}, std::pair{"log_tail", &r.log_tail}, std::pair{"dns", &r.dns},
                            std::pair{"kill_switch", &r.kill_switch}}) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid_type(*it, "a string");
    *field = it->get<std::string>();
  }
  return r;
}

std::string socket_path() {
  const char* env = std::getenv(kSocketEnv);
  if (env != nullptr && *env != '\0') return env;
  return KIVO_HELPER_SOCKET_DEFAULT;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

}  // namespace kivo::protocol
