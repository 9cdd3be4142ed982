/*
 * Turns JSON values from the interface into typed command arguments, with one ArgReader
 * specialisation per type. Every failure is worded as "invalid type: <what was given>, expected
 * <what was wanted>", and the arg templates in the header then wrap that reason with the key and
 * the command name.
 */
#include "bridge/args.h"

namespace kivo::bridge {

// Numbers and strings are shown with their JSON text, so 5 reads as integer `5` and "x" as string
// "x" with its quotes; arrays and objects are only named.
std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
Error invalid_type(const Json& v, std::string_view expected) {
  return err("invalid type: " + describe_json_value(v) + ", expected " + std::string(expected));
}
}  // namespace

Result<std::string> ArgReader<std::string>::read(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> ArgReader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<Headers> ArgReader<Headers>::read(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  Headers out;
  for (const auto& [k, value] : v.items()) {
    // A non-string value under any key fails the whole map; the error names the offending value
    // but not its key.
    if (!value.is_string()) return invalid_type(value, "a string");
    out.emplace_back(k, value.get<std::string>());
  }
  return out;
}

Result<protocol::KillSwitch> ArgReader<protocol::KillSwitch>::read(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  // Unknown keys are checked first, so {"x": true} reports the unknown field even though allowLan
  // is also missing; only {} reaches the missing-field error.
  for (const auto& [k, value] : v.items())
    if (k != "allowLan") return err("unknown field `" + k + "`, expected `allowLan`");
  auto lan = v.find("allowLan");
  if (lan == v.end()) return err("missing field `allowLan`");
  if (!lan->is_boolean()) return invalid_type(*lan, "a boolean");
  return protocol::KillSwitch{lan->get<bool>()};
}

// For key "url", command "api_fetch" and reason "invalid type: null, expected a string" this
// gives: invalid args `url` for command `api_fetch`: invalid type: null, expected a string.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace kivo::bridge
