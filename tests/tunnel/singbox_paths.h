// sing-box's own paths, for the real-tunnel benchmark: the real sing-box run directly as root in
// the test's namespace (never through the helper, so nothing here widens what the helper accepts),
// on sing-box's own local proxy inbound or on variants of Kivo's TUN configuration.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kivo::tunnel {

// Kivo's outbounds unchanged behind a `mixed` inbound on 127.0.0.1:`port`, everything sent to
// "proxy": the same server and cipher as the tunnel, without the TUN and its routing.
Json proxy_path_config(const Json& kivo_config, int port);

// One change to Kivo's configuration, for measuring what that choice costs.
struct Variant {
  std::string name;  // a figure's name: letters, digits and underscores
  std::string what;  // the change, in words
  std::function<void(Json&)> apply;
};

// The default (no change) first, then each TUN or route choice changed on its own.
std::vector<Variant> tun_variants();

// A sing-box started as root in `work_dir` (its configuration and log are written there);
// stopped when this goes.
class DirectSingBox {
 public:
  DirectSingBox(const std::string& binary, const Json& config, const std::string& work_dir);
  ~DirectSingBox();
  DirectSingBox(const DirectSingBox&) = delete;
  DirectSingBox& operator=(const DirectSingBox&) = delete;

  bool alive() const;
  std::string log_tail() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Waits until something accepts TCP connections on 127.0.0.1:`port`; false after `ms`.
bool wait_for_listener(int port, int ms);

}  // namespace kivo::tunnel
