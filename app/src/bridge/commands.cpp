#include "bridge/commands.h"

#include "bridge/args.h"
#include "logs/log_ring.h"
#include "platform/platform.h"

namespace kivo::bridge {
namespace {

Result<Json> null_ok() { return Json(nullptr); }

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"get_platform", Kind::Sync, [](Shell&, const Json&) -> Result<Json> { return Json(platform_name()); }},
      {"get_vpn_logs", Kind::Sync, [](Shell&, const Json&) -> Result<Json> { return get_vpn_logs(); }},
      {"clear_vpn_logs", Kind::Sync,
       [](Shell&, const Json&) -> Result<Json> {
         clear_vpn_logs();
         return null_ok();
       }},
      {"set_log_stream_enabled", Kind::Sync,
       [](Shell&, const Json& args) -> Result<Json> {
         KIVO_TRY(bool enabled, arg<bool>(args, "enabled", "set_log_stream_enabled"));
         set_log_stream_enabled(enabled);
         return null_ok();
       }},
  };
  return table;
}

}  // namespace kivo::bridge
