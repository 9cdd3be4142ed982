// The exit address of the running session, as a public address-echo service sees it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/build_config.h"
#include "core/result.h"

namespace kivo {
class Shell;
}

namespace kivo::net {

// The echo service: the build setting, or KIVO_EXIT_IP_URL when that is set (a development
// knob: the namespace demo points it at the echo host of its own small internet).
std::string default_echo_url();

struct ExitIpSettings {
  std::string echo_url = default_echo_url();
  std::chrono::milliseconds header_limit{5000};  // until the status line and headers are in
};

// The echo service's trimmed answer; none for a failed or slow request, a status outside
// 200–299, or an empty answer.
std::optional<std::string> query_exit_ip(const ExitIpSettings& settings = {});

// The command: none, without any request, when no session runs. Fails only with the
// poisoned-lock text.
Result<std::optional<std::string>> fetch_exit_ip(Shell& app, const ExitIpSettings& settings = {});

}  // namespace kivo::net
