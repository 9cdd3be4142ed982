#include "shell/gtk/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivo::gtk {

bool trace_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("KIVO_TRACE");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return enabled;
}

void trace(const std::string& what) {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::fprintf(stderr, "kivo-trace %lld %s\n", static_cast<long long>(now.count()), what.c_str());
  std::fflush(stderr);
}

}  // namespace kivo::gtk
