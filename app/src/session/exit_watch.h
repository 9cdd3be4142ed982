// Learns of a process's end when it happens, rather than at the next poll: the window leaves
// "Connected" the moment the core dies.
#pragma once

#include <cstdint>
#include <functional>

namespace kivo {

// Calls `on_exit` once, on a thread of its own, when process `pid` ends (at once when it has
// already gone). False when this system cannot watch it (no pidfd): the caller's polling is then
// the only way to notice. Any process may be watched, not only a child: the core is the helper's.
bool watch_exit(std::uint32_t pid, std::function<void()> on_exit);

}  // namespace kivo
