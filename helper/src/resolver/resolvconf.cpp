/*
 * Registers and removes the tunnel's nameserver for one link by running the resolvconf program.
 * Both entry points refuse a link name that is empty or begins with '-', then go through run,
 * which starts the process with a 10 s timeout and turns a start failure, a timeout or an
 * unsuccessful exit into an error text.
 */
#include "resolver/resolvconf.h"

#include "core/process.h"
#include "core/text.h"

namespace kivo::helper_dns {
namespace {

using namespace std::chrono_literals;

Status run(const std::vector<std::string>& argv, std::optional<std::string> input) {
  RunOptions options;
  options.stdin_data = std::move(input);
  options.timeout = 10s;
  auto out = run_process(argv, options);
  if (!out) return err(describe_command(argv) + " failed: " + out.error());
  if (!out->success()) {
    std::string why = out->timed_out ? "timed out" : std::string(trim_ascii(out->err));
    if (why.empty()) why = "exit status " + std::to_string(out->exit_code);
    // The reason is the trimmed standard error, "timed out", or the exit status when standard
    // error was empty; for example, exit 1 with no output gives "resolvconf -d tun0 failed: exit
    // status 1". Both callers pass at least three arguments.
    return err(argv[0] + " " + argv[1] + " " + argv[2] + " failed: " + why);
  }
  return {};
}

// resolvconf takes no "--": a link name that reads as an option is refused instead.
Status plain_link_name(const std::string& link) {
  if (link.empty() || link.front() == '-') return err("the tunnel's link name " + link + " is not allowed");
  return {};
}

}  // namespace

Status resolvconf_add(const std::string& link, const std::string& server) {
  KIVO_CHECK(plain_link_name(link));
  return run({"resolvconf", "-a", link, "-m", "0", "-x"}, "nameserver " + server + "\n");
}

Status resolvconf_delete(const std::string& link) {
  KIVO_CHECK(plain_link_name(link));
  return run({"resolvconf", "-d", link, "-f"}, std::nullopt);
}

}  // namespace kivo::helper_dns
