// Work the helper does with a local user's rights instead of root's: creating the data
// directory, reading the user's files and starting sing-box.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace kivo::unix_main {

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, from the group database
  std::string name;
  std::string home;  // the password entry's home directory, bytes as stored
};

// The password entry of `uid`; "no passwd entry for uid {}" when there is none.
Result<UserIds> lookup_user(uid_t uid);

// Creates `dir` and its missing parents as the user (mode 0777 less the umask), so nothing in the
// user's home ends up root-owned and a planted link leads only where the user may write anyway.
Status make_dirs_as(const UserIds& user, const std::string& dir);

// Opens a regular file as the user and hands its bytes (at most `max_bytes`, "File too large"
// beyond) to `consume` as they arrive; the error is the system message of opening or reading.
// `consume` sees a FILE* over the stream.
Status read_file_as(const UserIds& user, const std::string& path, std::size_t max_bytes,
                    const std::function<void(std::FILE*)>& consume);

// The last `max_bytes` bytes of a regular file, read as the user.
Result<std::string> read_tail_as(const UserIds& user, const std::string& path, std::size_t max_bytes);

struct SpawnPlan {
  std::string bin;     // canonical, trusted executable
  std::string config;  // canonical configuration path
  std::string cwd;     // the configuration's directory
  std::string log;     // log file (canonical directory + "sing-box.log")
};

struct SpawnFailure {
  enum Stage { kOpenLog, kCloneLog, kSpawn } stage;
  std::string message;  // system message
};

// Starts sing-box: on Linux as the user, keeping only the network capabilities a TUN with
// auto-route needs (ambient CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE); on macOS as root.
// The log is emptied and opened with the user's rights either way. Standard input is the null
// device, output and error go to the log, no other descriptor is inherited.
std::variant<pid_t, SpawnFailure> spawn_singbox(const UserIds& user, const SpawnPlan& plan);

}  // namespace kivo::unix_main
