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

// Creates `dir` and its missing parents as the user (mode 0700), so nothing in the
// user's home ends up root-owned and a planted link leads only where the user may write anyway.
Status make_dirs_as(const UserIds& user, const std::string& dir);

// A path as the user resolves it: canonical (every link, "." and ".." resolved, every component
// present), or the system's error number; `regular` when it names a regular file.
struct Resolved {
  int error = 0;
  std::string path;
  bool regular = false;
};

// Resolves each path with the user's rights, so that an answer never tells the user more than
// they could learn themselves (a path only root may reach reads as one the user cannot reach).
Result<std::vector<Resolved>> resolve_as(const UserIds& user, const std::vector<std::string>& paths);

enum class ReadPart { kWhole, kTail };

// Reads a regular file as the user (FIFOs and devices are refused without blocking): kWhole gives
// all of it ("File too large" beyond `max_bytes`), kTail its last `max_bytes`. The error is the
// system message of opening or reading.
Result<std::string> read_as(const UserIds& user, const std::string& path, std::size_t max_bytes, ReadPart part);

struct SpawnPlan {
  std::string bin;           // canonical, trusted executable
  std::string config_bytes;  // the configuration as checked: all sing-box ever reads
  std::string cwd;     // the configuration's directory
  std::string log;     // log file (canonical directory + "sing-box.log")
};

struct SpawnFailure {
  enum Stage { kOpenLog, kCloneLog, kSpawn } stage;
  std::string message;  // system message
  bool timed_out = false;  // past its deadline before the exec: its log is not worth a look
};

// What the installed sing-box carries: the network capabilities as inheritable and effective file
// capabilities, none permitted. Run by any account they give nothing; run by the helper's child,
// which holds them inheritable, they are raised at exec.
inline constexpr const char* kSingBoxFileCaps = "cap_net_admin,cap_net_raw,cap_net_bind_service+ei";

// On Linux the trusted sing-box must carry exactly that form (CAP_NET_ADMIN, CAP_NET_RAW,
// CAP_NET_BIND_SERVICE inheritable, effective, nothing permitted). Errors:
// "sing-box lacks its network capabilities; fix: sudo setcap {caps} {bin}" and, for permitted
// file capabilities (any account would get them), "sing-box gives its network capabilities to
// anyone who runs it; fix: sudo setcap {caps} {bin}".
Status check_network_file_caps(const std::string& bin);

// Starts sing-box on the checked bytes (Linux: a sealed memory file read as /dev/fd/3; macOS: a
// root-only copy), with HOME, PATH and LANG of its own. On Linux as the user: its bounding set and
// its inheritable set hold only the three network capabilities and nothing is ambient, so only
// the trusted binary's inheritable file capabilities raise them; on macOS as root. The log is
// emptied and opened with the user's rights either way, mode 0600. Standard input is the null
// device, output and error go to the log, no other descriptor is inherited.
std::variant<pid_t, SpawnFailure> spawn_singbox(const UserIds& user, const SpawnPlan& plan);

}  // namespace kivo::unix_main
