// A guess at the user's country from the locale variables, without any network access.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kivo::net {

// Reads one environment variable; none when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The region of the first of LC_ALL, LC_MESSAGES and LANG that names one as two ASCII
// letters ("en_US.UTF-8" and "zh-cn" give "US" and "CN"); none otherwise.
std::optional<std::string> detect_country_iso(const EnvReader& env);
// The same over the process environment.
std::optional<std::string> detect_country_iso();

}  // namespace kivo::net
