// Facts about the platform the binary was built for.
#pragma once

namespace kivo {

// "macos" on Apple, "linux" on Linux.
constexpr const char* platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace kivo
