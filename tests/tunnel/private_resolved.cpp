/*
 * Brings a systemd-resolved up through private-resolved.sh in the constructor and down in the
 * destructor. Queries use the resolvectl of the unpacked root. A failed start is kept in error_
 * rather than thrown, and the destructor runs "down" either way.
 */
#include "private_resolved.h"

#include "core/process.h"

namespace kivo::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kScript = std::string(KIVO_SOURCE_ROOT) + "/tests/support/private-resolved.sh";

std::string output_of(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s) {
  RunOptions o;
  o.timeout = timeout;
  auto r = run_process(argv, o);
  // Standard output and error joined, or why the command could not run.
  return r ? r->out + r->err : r.error();
}

}  // namespace

PrivateResolved::PrivateResolved(const std::string& root, const std::string& work, const std::string& link,
                                 const std::string& server)
    : root_(root), work_(work) {
  RunOptions o;
  o.timeout = 60s;
  // KIVO_RESOLVED_ROOT reaches the script through env.
  auto r = run_process({"env", "KIVO_RESOLVED_ROOT=" + root, kScript, "up", work, link, server}, o);
  if (!r) error_ = r.error();
  else if (!r->success()) error_ = r->out + r->err;
}

PrivateResolved::~PrivateResolved() { output_of({kScript, "down", work_}); }

std::string PrivateResolved::resolvectl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{resolvectl_path(), "--no-pager"};
  argv.insert(argv.end(), args.begin(), args.end());
  return output_of(argv);
}

std::string PrivateResolved::link_settings(const std::string& link) const {
  std::string all;
  // One resolvectl call per setting, outputs joined in this order.
  for (const char* what : {"dns", "domain", "default-route", "llmnr", "mdns", "dnssec", "dnsovertls"})
    all += resolvectl({what, link});
  return all;
}

}  // namespace kivo::testsupport
