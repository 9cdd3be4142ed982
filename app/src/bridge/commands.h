// The command table of the bridge and its dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kivo {
class Shell;
}

namespace kivo::bridge {

enum class Kind { Sync, Async };

using Handler = std::function<Result<Json>(Shell& app, const Json& args)>;

struct Command {
  std::string_view name;
  Kind kind;
  Handler run;
};

// The one table of every command the interface may call.
const std::vector<Command>& command_table();
const Command* find_command(std::string_view name);

using Reply = std::function<void(Result<Json>)>;

// Runs a call: sync commands at once on the calling (event-loop) thread, async ones as a
// runtime task that replies from its worker. Unknown names reply "Command {name} not found".
void dispatch(Shell& app, const std::string& name, Json args, Reply reply);

// The reply envelope the interface's bridge unwraps: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
Json to_reply(const Result<Json>& result);

}  // namespace kivo::bridge
