/*
 * Maps each command name the interface may call to a handler and a Kind. Each handler reads its
 * arguments from the JSON object with arg or optional_arg and calls into the session, network,
 * credential, autostart or other modules. It then returns a JSON value or an error text, and
 * commands with no result answer null. By the entries' own comments, Kind::Async marks handlers
 * that wait on a dialog, the helper or D-Bus and so stay off the event-loop thread.
 */
#include "bridge/commands.h"

#include <cstdlib>

#include "app/lifecycle.h"
#include "app/shell.h"
#include "autostart/autostart.h"
#include "bridge/args.h"
#include "cli/region_cache.h"
#include "cli/remote_commands.h"
#include "credentials/credential_store.h"
#include "dns/dns_check.h"
#include "dns/dns_health.h"
#include "helper_client/install.h"
#include "logs/log_ring.h"
#include "logs/save_logs.h"
#include "net/api_fetch.h"
#include "net/country.h"
#include "net/exit_ip.h"
#include "net/traffic.h"
#include "oauth/google.h"
#include "platform/platform.h"
#include "rulesets/rule_sets.h"
#include "session/controller.h"
#include "window/window.h"

namespace kivo::bridge {
namespace {

// The reply of every command that only reports success.
Result<Json> null_ok() { return Json(nullptr); }

}  // namespace

const std::vector<Command>& command_table() {
  // A function-local static, built once on the first call with thread-safe initialisation; every
  // later call returns the same vector.
  static const std::vector<Command> table = {
      {"start_vpn", Kind::Async,
       [](Shell& app, const Json& args) -> Result<Json> {
         // configJson is required and must be a string; a missing key or another type fails before
         // any session work starts.
         KIVO_TRY(std::string config, arg<std::string>(args, "configJson", "start_vpn"));
         // Absent or null: no kill switch.
         KIVO_TRY(auto kill_switch, optional_arg<protocol::KillSwitch>(args, "killSwitch", "start_vpn"));
         KIVO_CHECK(start_vpn(app, config, kill_switch));
         return null_ok();
       }},
      {"stop_vpn", Kind::Async,
       [](Shell& app, const Json&) -> Result<Json> {
         KIVO_CHECK(stop_vpn(app));
         return null_ok();
       }},
      {"vpn_status", Kind::Async,
       [](Shell& app, const Json&) -> Result<Json> {
         KIVO_TRY(std::string status, vpn_status(app));
         return Json(status);
       }},
      {"vpn_dns_status", Kind::Async, [](Shell& app, const Json&) -> Result<Json> { return vpn_dns_status(app); }},
      {"vpn_kill_switch_status", Kind::Async,
       [](Shell& app, const Json&) -> Result<Json> { return vpn_kill_switch_status(app); }},
      {"vpn_dns_check", Kind::Async, [](Shell& app, const Json&) -> Result<Json> { return vpn_dns_check(app); }},
      // The interface's answer to a command of `kivo-desktop --status/--connect/…`.
      {"remote_command_reply", Kind::Sync,
       [](Shell&, const Json& args) -> Result<Json> {
         // The id must be a non-negative integer in JSON, so -1 or 1.5 is refused with the same
         // text as a missing id.
         if (!args.is_object() || !args.contains("id") || !args.at("id").is_number_unsigned())
           return err(invalid_args("id", "remote_command_reply", "expected the command's id"));
         if (!args.contains("answer") || !args.at("answer").is_object())
           return err(invalid_args("answer", "remote_command_reply", "expected an object"));
         // The id is read as a 64-bit unsigned value and the answer object is passed on whole;
         // what remote::answer returns becomes the reply.
         return Json(remote::answer(args.at("id").get<std::uint64_t>(), args.at("answer")));
       }},
      // The regions the interface lists, kept for the shell's completion of `--connect REGION`.
      {"cache_regions", Kind::Sync,
       [](Shell&, const Json& args) -> Result<Json> {
         // The cache path comes from XDG_CACHE_HOME and HOME at the time of the call, and the
         // whole args object is written as it was given.
         KIVO_TRY(auto file, cli::region_cache_path(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")));
         KIVO_CHECK(cli::write_region_cache(file, args));
         return null_ok();
       }},
      // Commands that came before the interface listened (a start by `--connect`).
      {"remote_commands_pending", Kind::Sync, [](Shell&, const Json&) -> Result<Json> { return remote::pending(); }},
      {"vpn_dns_health", Kind::Async,
       [](Shell& app, const Json& args) -> Result<Json> { return vpn_dns_health(app, args); }},
      // The interface's "Quit Kivo": the tray's Quit, answered before the session is stopped.
      {"quit_app", Kind::Sync,
       [](Shell& app, const Json&) -> Result<Json> {
         // lifecycle::quit only spawns a task and returns, so this null reply reaches the
         // interface before the session stops and the shell exits.
         lifecycle::quit(app);
         return null_ok();
       }},
      {"get_platform", Kind::Sync, [](Shell&, const Json&) -> Result<Json> { return Json(platform_name()); }},
      {"get_vpn_logs", Kind::Sync, [](Shell&, const Json&) -> Result<Json> { return get_vpn_logs(); }},
      {"clear_vpn_logs", Kind::Sync,
       [](Shell&, const Json&) -> Result<Json> {
         clear_vpn_logs();
         return null_ok();
       }},
      // Sent by the interface when what the tray shows changed, at most once a second.
      {"set_tray_state", Kind::Sync,
       [](Shell& app, const Json& args) -> Result<Json> {
         // Malformed tray arguments are rejected here, before the tray is touched.
         KIVO_TRY(auto state, tray_state_from_json(args));
         KIVO_CHECK(set_tray_state(app, state));
         return null_ok();
       }},
      {"set_log_stream_enabled", Kind::Sync,
       [](Shell&, const Json& args) -> Result<Json> {
         KIVO_TRY(bool enabled, arg<bool>(args, "enabled", "set_log_stream_enabled"));
         set_log_stream_enabled(enabled);
         return null_ok();
       }},
      // Async: it waits for the user's answer in the save dialog.
      {"save_logs", Kind::Async,
       [](Shell& app, const Json& args) -> Result<Json> {
         KIVO_TRY(auto text, arg<std::string>(args, "text", "save_logs"));
         KIVO_TRY(auto path, save_logs(app, text));
         // An empty result from save_logs becomes null rather than an error.
         return path ? Json(*path) : Json(nullptr);
       }},
      {"vpn_traffic_stats", Kind::Async,
       [](Shell& app, const Json&) -> Result<Json> {
         KIVO_TRY(auto stats, net::vpn_traffic_stats(app));
         return net::to_json(stats);
       }},
      {"fetch_exit_ip", Kind::Async,
       [](Shell& app, const Json&) -> Result<Json> {
         KIVO_TRY(auto ip, net::fetch_exit_ip(app));
         return ip ? Json(*ip) : Json(nullptr);
       }},
      {"api_fetch", Kind::Async,
       [](Shell&, const Json& args) -> Result<Json> {
         KIVO_TRY(auto method, arg<std::string>(args, "method", "api_fetch"));
         KIVO_TRY(auto url, arg<std::string>(args, "url", "api_fetch"));
         // headers is required: an absent key is an error, while an empty map is accepted; only
         // body may be absent or null.
         KIVO_TRY(auto headers, arg<Headers>(args, "headers", "api_fetch"));
         KIVO_TRY(auto body, optional_arg<std::string>(args, "body", "api_fetch"));
         KIVO_TRY(auto response, net::api_fetch(method, url, headers, body));
         return net::to_json(response);
       }},
      // Unlike window.open, answers whether the browser could be given the page.
      {"open_url", Kind::Sync,
       [](Shell& app, const Json& args) -> Result<Json> {
         KIVO_TRY(auto url, arg<std::string>(args, "url", "open_url"));
         // An error from open_in_browser becomes the command's error instead of a null reply.
         KIVO_CHECK(open_in_browser(app, url));
         return null_ok();
       }},
      {"start_google_oauth", Kind::Async,
       [](Shell& app, const Json& args) -> Result<Json> {
         KIVO_TRY(auto client_id, arg<std::string>(args, "clientId", "start_google_oauth"));
         KIVO_TRY(auto id_token, oauth::start_google_oauth(app, client_id));
         return Json(id_token);
       }},
      // Two short helper exchanges on the event loop.
      {"vpn_helper_status", Kind::Sync,
       [](Shell&, const Json&) -> Result<Json> { return to_json(vpn_helper_status()); }},
      // Waits for the administrator prompt and the probes: a task, never the event-loop thread.
      {"vpn_helper_install", Kind::Async,
       [](Shell& app, const Json&) -> Result<Json> {
         // resource_dir may be none, and it is passed on as it is.
         KIVO_CHECK(vpn_helper_install(app.resource_dir()));
         return null_ok();
       }},
      // "Start at login": whether the autostart entry exists, and writing or removing it.
      {"get_start_at_login", Kind::Sync,
       [](Shell&, const Json&) -> Result<Json> {
         KIVO_TRY(auto entry, autostart::entry_path());
         // enabled only checks for a regular file, so any failure to look at the path also reads
         // as false.
         return Json(autostart::enabled(entry));
       }},
      {"set_start_at_login", Kind::Sync,
       [](Shell&, const Json& args) -> Result<Json> {
         KIVO_TRY(bool enabled, arg<bool>(args, "enabled", "set_start_at_login"));
         // The entry path and the running program are both found before anything is written, so a
         // failure of either leaves the entry unchanged; even turning the setting off needs
         // /proc/self/exe to resolve.
         KIVO_TRY(auto entry, autostart::entry_path());
         KIVO_TRY(auto program, autostart::running_program());
         KIVO_CHECK(autostart::set_enabled(entry, enabled, program));
         return null_ok();
       }},
      {"detect_country_iso", Kind::Sync,
       [](Shell&, const Json&) -> Result<Json> {
         // When no country is found the reply is null, not an error.
         auto iso = net::detect_country_iso();
         return iso ? Json(*iso) : Json(nullptr);
       }},
      {"materialize_rule_sets", Kind::Sync,
       [](Shell& app, const Json&) -> Result<Json> { return rulesets::materialize_rule_sets(app); }},
      // The credential store's commands; they wait on D-Bus (or the Keychain), so async.
      {"credential_get", Kind::Async,
       [](Shell&, const Json& args) -> Result<Json> {
         KIVO_TRY(auto key, arg<std::string>(args, "key", "credential_get"));
         // Each credential command looks up the platform store on every call and returns the store
         // function's result unchanged.
         return credentials::credential_get(credentials::platform_credential_store(), key);
       }},
      {"credential_set", Kind::Async,
       [](Shell&, const Json& args) -> Result<Json> {
         KIVO_TRY(auto key, arg<std::string>(args, "key", "credential_set"));
         KIVO_TRY(auto value, arg<std::string>(args, "value", "credential_set"));
         return credentials::credential_set(credentials::platform_credential_store(), key, value);
       }},
      {"credential_delete", Kind::Async,
       [](Shell&, const Json& args) -> Result<Json> {
         KIVO_TRY(auto key, arg<std::string>(args, "key", "credential_delete"));
         return credentials::credential_delete(credentials::platform_credential_store(), key);
       }},
  };
  return table;
}

}  // namespace kivo::bridge
