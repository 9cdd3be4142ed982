/*
 * Wraps each helper command in one `rpc` exchange and turns the `protocol::Response` into a
 * `Result`: the wanted field on ok, otherwise the helper's own error text or a fixed fallback
 * message. The three status readers each send their own Status request, so reading the pid, DNS
 * and kill switch takes three exchanges. `start` sends its paths as lossy text and folds any log
 * tail into a one-line error.
 */
#include "helper_client/unix_helper.h"

#include "core/utf8.h"

namespace kivo::unix_helper {

namespace {

// A path that is not valid UTF-8 still goes out; its invalid bytes become replacement characters.
std::string lossy(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Only line feeds are replaced, so carriage returns stay; "FATAL a\nERROR b\nc" becomes "FATAL a |
// ERROR b | c".
std::string one_line(std::string_view tail) {
  std::string out;
  out.reserve(tail.size());
  for (char c : tail) {
    if (c == '\n')
      out += " | ";
    else
      out += c;
  }
  return out;
}

}  // namespace

bool helper_reachable() {
  auto r = rpc(protocol::Ping{});
  // A failed exchange (no socket, closed connection, a reply that is not JSON) and an ok-false
  // answer both give false; `r` is read only after `r.ok()`.
  return r.ok() && r->ok;
}

Result<std::optional<std::uint32_t>> status_pid() {
  KIVO_TRY(protocol::Response resp, rpc(protocol::Status{}));
  // `resp.pid` is optional, so an ok answer with no pid, or with pid null, is a success holding
  // none.
  if (resp.ok) return resp.pid;
  return err(resp.error.value_or("status failed"));
}

Result<std::optional<std::string>> dns_state() {
  KIVO_TRY(protocol::Response resp, rpc(protocol::Status{}));
  if (resp.ok) return resp.dns;
  return err(resp.error.value_or("status failed"));
}

Result<std::optional<std::string>> kill_switch_state() {
  KIVO_TRY(protocol::Response resp, rpc(protocol::Status{}));
  if (resp.ok) return resp.kill_switch;
  return err(resp.error.value_or("status failed"));
}

Status stop() {
  KIVO_TRY(protocol::Response resp, rpc(protocol::Stop{}));
  if (resp.ok) return {};
  return err(resp.error.value_or("helper stop failed"));
}

Result<std::uint32_t> start(const std::filesystem::path& bin, const std::filesystem::path& config,
                            const std::filesystem::path& log, std::optional<protocol::KillSwitch> kill_switch) {
  KIVO_TRY(protocol::Response resp, rpc(protocol::Start{lossy(bin), lossy(config), lossy(log), kill_switch}));
  if (resp.ok) {
    // Unlike `status_pid`, a start that reports success must name its process, so a missing pid
    // becomes an error.
    if (resp.pid) return *resp.pid;
    return err("helper returned ok without pid");
  }
  std::string message = resp.error.value_or("helper start failed");
  // An absent or null `log_tail` adds nothing, leaving only the reason with no trailing colon.
  if (resp.log_tail) message += ": " + one_line(*resp.log_tail);
  return err(std::move(message));
}

}  // namespace kivo::unix_helper
