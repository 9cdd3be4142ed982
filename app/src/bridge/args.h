// Reads command arguments by key, with the bridge's "invalid args" error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

#include "core/result.h"
#include "kivo/protocol.h"

namespace kivo::bridge {

// "invalid type: integer `5`, expected a string" style reasons, as the JSON reader words them.
std::string describe_json_value(const Json& value);

// Header name/value pairs in the order the interface gave them.
using Headers = std::vector<std::pair<std::string, std::string>>;

template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const Json& v);
};
template <>
struct ArgReader<bool> {
  static Result<bool> read(const Json& v);
};
template <>
struct ArgReader<Headers> {
  static Result<Headers> read(const Json& v);
};
// {"allowLan": boolean} and nothing else.
template <>
struct ArgReader<protocol::KillSwitch> {
  static Result<protocol::KillSwitch> read(const Json& v);
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// A required argument: missing or wrongly typed gives the "invalid args" text.
template <class T>
Result<T> arg(const Json& args, std::string_view key, std::string_view command) {
  if (!args.is_object() || !args.contains(key))
    return err(invalid_args(key, command, "missing required key " + std::string(key)));
  auto r = ArgReader<T>::read(args.at(std::string(key)));
  if (!r) return err(invalid_args(key, command, r.error()));
  return r;
}

// An optional argument: absent or null means none.
template <class T>
Result<std::optional<T>> optional_arg(const Json& args, std::string_view key, std::string_view command) {
  if (!args.is_object()) return std::optional<T>{};
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  auto r = ArgReader<T>::read(*it);
  if (!r) return err(invalid_args(key, command, r.error()));
  return std::optional<T>(std::move(r).value());
}

}  // namespace kivo::bridge
