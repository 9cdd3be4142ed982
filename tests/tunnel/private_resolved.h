// A real systemd-resolved for one test of the real tunnel, in the test's own network and mount
// namespaces (tests/support/private-resolved.sh): on a private system bus under a private /run,
// its stub named by /etc/resolv.conf while it runs; stopped and every mount undone on destruction.
#pragma once

#include <string>
#include <vector>

namespace kivo::testsupport {

class PrivateResolved {
 public:
  // `root`: the unpacked package; `work`: a folder of root's for its files; `link` gets
  // `server` as a network manager would set it.
  PrivateResolved(const std::string& root, const std::string& work, const std::string& link, const std::string& server);
  ~PrivateResolved();
  PrivateResolved(const PrivateResolved&) = delete;
  PrivateResolved& operator=(const PrivateResolved&) = delete;

  // Empty when resolved answers on the bus, else what went wrong.
  const std::string& error() const { return error_; }
  // The resolv.conf naming resolved's stub (the one over /etc/resolv.conf).
  std::string stub_resolv_conf() const { return work_ + "/stub-resolv.conf"; }
  std::string resolvectl_path() const { return root_ + "/usr/bin/resolvectl"; }
  // resolvectl's output (standard output and error) as root.
  std::string resolvectl(const std::vector<std::string>& args) const;
  // What a network manager sets on a link, as resolvectl shows it.
  std::string link_settings(const std::string& link) const;

 private:
  std::string root_, work_, error_;
};

}  // namespace kivo::testsupport
