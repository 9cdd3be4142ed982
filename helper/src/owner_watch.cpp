#include "owner_watch.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <systemd/sd-login.h>
#endif

namespace kivo::unix_main {

bool owner_has_left(uid_t owner) {
#if defined(__linux__)
  if (sd_uid_get_sessions(owner, 0, nullptr) != 0) return false;  // still logged in (or unknown)
  char** seats = nullptr;
  int n = sd_get_seats(&seats);
  bool someone_else = false;
  for (int i = 0; i < n; ++i) {
    uid_t active = 0;
    if (!someone_else && sd_seat_get_active(seats[i], nullptr, &active) >= 0 && active != owner) someone_else = true;
    std::free(seats[i]);
  }
  std::free(seats);
  return someone_else;
#else
  (void)owner;
  return false;
#endif
}

bool watch_logins(std::function<void()> check) {
  try {
    std::thread([check = std::move(check)] {
      std::vector<pollfd> fds;
#if defined(__linux__)
      // One monitor per kind: all kinds at once fails where one of logind's folders is missing
      // (machines, without machined).
      std::vector<sd_login_monitor*> monitors;
      for (const char* category : {"seat", "session", "uid"}) {
        sd_login_monitor* m = nullptr;
        if (sd_login_monitor_new(category, &m) < 0) continue;
        monitors.push_back(m);
        fds.push_back(pollfd{sd_login_monitor_get_fd(m), static_cast<short>(sd_login_monitor_get_events(m)), 0});
      }
#endif
      check();
      for (;;) {
        if (fds.empty()) std::this_thread::sleep_for(std::chrono::seconds(30));
        else poll(fds.data(), fds.size(), 30000);
#if defined(__linux__)
        for (auto* m : monitors) sd_login_monitor_flush(m);
#endif
        check();
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace kivo::unix_main
