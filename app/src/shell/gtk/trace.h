// Start-up, bridge and event trace lines on standard error, for the desktop tests and the benchmarks (KIVO_TRACE=1).
#pragma once

#include <string>

namespace kivo::gtk {

bool trace_enabled();
// "kivo-trace <microseconds since the Unix epoch> <what>"; command and event names only, never arguments.
void trace(const std::string& what);

}  // namespace kivo::gtk
