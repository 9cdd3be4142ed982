// The helper socket's messages (Request, Response) and their one-line JSON codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace kivo::protocol {

// Request variants, in declaration order; "cmd" carries the variant's name.
struct Ping {
  bool operator==(const Ping&) const = default;
};
// Linux: the helper's firewall table that blocks traffic outside the tunnel while the session
// lives, a drop included. Its content is the helper's; the request only turns it on.
struct KillSwitch {
  bool allow_lan = false;  // the local network stays reachable
  bool operator==(const KillSwitch&) const = default;
};
struct Start {
  std::string bin;     // sing-box executable
  std::string config;  // ".../sing-box.json"
  std::string log;     // ".../sing-box.log"
  std::optional<KillSwitch> kill_switch;  // absent: off
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
using Request = std::variant<Ping, Start, Stop, Status>;

struct Response {
  bool ok = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
  std::optional<std::string> log_tail;
  // Linux, start and status: the system DNS on the tunnel's link, "set", "pending", "unset" or
  // "failed: {reason}". Absent from older helpers and on macOS, where the application sets DNS.
  std::optional<std::string> dns;
  // Linux, start and status: the kill switch, "off", "on", "blocking" (on while sing-box is not
  // running: only the tunnel's way out is open, and there is no tunnel) or "failed: {reason}".
  // Absent from older helpers.
  std::optional<std::string> kill_switch;

  static Response success(std::optional<std::uint32_t> pid = std::nullopt) { return {true, pid, {}, {}}; }
  static Response failure(std::string message) { return {false, {}, std::move(message), {}}; }
  static Response err_with_log(std::string message, std::optional<std::string> log_tail) {
    return {false, {}, std::move(message), std::move(log_tail)};
  }
  bool operator==(const Response&) const = default;
};

// Compact JSON on one line, without the trailing line feed. Keys in the order
// "cmd", "bin", "config", "log", "kill_switch" and "ok", "pid", "error", "log_tail", "dns", "kill_switch";
// absent fields are omitted.
// Invalid UTF-8 in a string becomes U+FFFD.
std::string encode(const Request& request);
std::string encode(const Response& response);

// Strict readers of one line (already trimmed). Unknown keys are ignored; a missing, repeated or
// wrongly typed known key is an error, worded as the parser's message. A `kill_switch` of a start
// request is a map holding exactly `allow_lan` (a boolean); anything else in it is an error.
Result<Request> decode_request(std::string_view line);
// The application's reader: `ok` is required; a null `pid`, `error`, `log_tail`, `dns` or
// `kill_switch` counts as absent.
Result<Response> decode_response(std::string_view line);

// The socket path compiled into both programs, or the environment's KIVO_HELPER_SOCKET when set
// (tests run a helper of their own; root sets the helper's environment, a user only redirects
// their own application).
std::string socket_path();
inline constexpr const char* kSocketEnv = "KIVO_HELPER_SOCKET";

// Whitespace at both ends removed (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view text);

}  // namespace kivo::protocol
