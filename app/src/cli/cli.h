// kivo-desktop's command line: what a start asks for, and the texts and exit codes of the commands
// that talk to the running instance. The interface stays the one place that decides how to connect;
// these only carry a request to it and its answer back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kivo::cli {

enum class Action { Run, Help, Version, Status, Connect, Disconnect, Show, Quit };

struct Request {
  Action action = Action::Run;
  bool hidden = false;                 // Run: the login entry's start
  bool json = false;                   // Status: the stable object instead of a line
  std::optional<std::string> region;   // Connect: a code or a name as the region picker shows it
  std::optional<std::string> mode;     // Connect: "global", "smart" or "selective"
  std::chrono::seconds timeout{30};    // how long a command waits for the instance
};

// Exit codes of the commands.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNotSignedIn = 3;
inline constexpr int kHelperMissing = 4;
inline constexpr int kNotRunning = 5;

// The arguments after the program's name. An error is a usage error (exit kUsage): its text names
// what was wrong. Unknown options are errors, not ignored: a script must not connect by accident.
Result<Request> parse(const std::vector<std::string_view>& args);

std::string help_text();
// Kivo's version, the sing-box release it ships and the kind of build.
std::string version_text();

// The request as the interface receives it (the "remote-command" event's payload).
Json to_json(const Request& request);

// What the command prints and its exit code, from the interface's answer:
// {"ok": bool, "code": null | "failed" | "not-signed-in" | "helper-missing" | "unknown-region" |
//  "busy", "error": text, "line": text, "status": object, "regions": [names]}.
struct Outcome {
  int exit_code = kFailed;
  std::string out;  // standard output
  std::string err;  // standard error
};
Outcome outcome(const Request& request, const Json& answer);
// A command that got no answer within its limit.
Outcome timed_out(const Request& request);
// A command for an instance that is not running.
Outcome not_running();

// Whether the request needs the running instance (every action but Run, Help and Version).
bool is_remote(Action action);

}  // namespace kivo::cli
