#include <memory>

#include "bridge/commands.h"
#include "runtime/runtime.h"

namespace kivo::bridge {

const Command* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

void dispatch(Shell& app, const std::string& name, Json args, Reply reply) {
  const Command* cmd = find_command(name);
  if (!cmd) {
    reply(err("Command " + name + " not found"));
    return;
  }
  if (cmd->kind == Kind::Sync) {
    reply(cmd->run(app, args));
    return;
  }
  runtime::spawn([cmd, &app, args = std::move(args), reply = std::move(reply)] { reply(cmd->run(app, args)); });
}

Json to_reply(const Result<Json>& result) {
  if (result) return Json{{"ok", true}, {"value", *result}};
  return Json{{"ok", false}, {"error", result.error()}};
}

}  // namespace kivo::bridge
