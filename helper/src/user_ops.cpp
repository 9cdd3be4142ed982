#include "user_ops.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <endian.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

namespace kivo::unix_main {
namespace {

std::string sys_message(int e) { return std::generic_category().message(e); }

bool make_pipe(int fds[2]) {
#if defined(__linux__)
  return pipe2(fds, O_CLOEXEC) == 0;
#else
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Everything below that runs in a forked child uses only async-signal-safe calls: the helper is
// multi-threaded, and another thread may hold a lock at the moment of the fork.

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void report(int fd, int error) { write_all(fd, &error, sizeof error); }

// Takes the user's ids for good: supplementary groups, group, user.
bool drop_to_user(const UserIds& user) {
#if defined(__linux__)
  return setgroups(user.groups.size(), user.groups.data()) == 0 && setresgid(user.gid, user.gid, user.gid) == 0 &&
         setresuid(user.uid, user.uid, user.uid) == 0;
#else
  return setgroups(static_cast<int>(user.groups.size()), user.groups.data()) == 0 && setgid(user.gid) == 0 &&
         setuid(user.uid) == 0;
#endif
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

using Clock = std::chrono::steady_clock;

// What a child with the user's rights may take: the user controls it (a signal can stop it, a FUSE
// mount can hang its file calls), and the helper serves everyone else meanwhile.
constexpr auto kUserChildDeadline = std::chrono::seconds(5);
constexpr const char* kUserChildTimedOut = "the user's files did not answer within 5 s";

// Waits until `fd` is readable or the deadline has passed; false on the deadline.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read reports it
  }
}

// Reads from `fd` until end of stream, keeping at most `max` bytes (the rest is drained); sets
// `timed_out` and stops at the deadline.
std::string read_to_end(int fd, std::size_t max, Clock::time_point deadline, bool* timed_out) {
  std::string out;
  char buf[16384];
  for (;;) {
    if (!readable_by(fd, deadline)) {
      *timed_out = true;
      break;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t take = std::min(static_cast<std::size_t>(n), max - std::min(max, out.size()));
    out.append(buf, take);
  }
  return out;
}

// Ends a child that ran past its deadline (stopped or not). It is reaped in the background: one
// inside a request of a FUSE file system that has it already ends only when that answers, whatever
// signal it gets, and the helper does not wait with it.
void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  for (int i = 0; i < 20; ++i) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  try {
    std::thread([pid] { wait_for(pid); }).detach();
  } catch (const std::system_error&) {
    // Left a zombie once it ends: a descriptor's worth, and said so.
    std::fprintf(stderr, "a child of the user's (pid %d) is left to end on its own\n", static_cast<int>(pid));
  }
}

// Closes every descriptor above `keep` (which the caller has put lowest after the standard ones).
void close_others_than(int keep) {
#if defined(__linux__)
  if (syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = keep + 1; fd < max; ++fd) close(fd);
}

// Forks a child that takes the user's ids and then runs `body(fd)`, where `fd` is the write end
// of a pipe whose first four bytes are an error number (0: success). The child exits with body's
// return value. Gives the child's pid and the pipe's read end.
template <class Body>
Result<std::pair<pid_t, int>> fork_as_user(const UserIds& user, Body body) {
  int fds[2];
  if (!make_pipe(fds)) return err(sys_message(errno));
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return err(sys_message(e));
  }
  if (pid == 0) {
    // First of all, the child holds nothing of the helper's (the listener, other clients' sockets)
    // but its pipe, as descriptor 3.
    int out = fds[1] == 3 ? 3 : dup2(fds[1], 3);
    if (out != 3) _exit(1);
    close_others_than(3);
    if (!drop_to_user(user)) {
      report(out, errno);
      _exit(1);
    }
    _exit(body(out));
  }
  close(fds[1]);
  return std::pair{pid, fds[0]};
}

// Reads the child's leading error number; a child that died without one counts as EIO, one that
// said nothing by the deadline as ETIMEDOUT.
int read_header(int fd, Clock::time_point deadline) {
  int error = EIO;
  std::size_t got = 0;
  char* p = reinterpret_cast<char*>(&error);
  while (got < sizeof error) {
    if (!readable_by(fd, deadline)) return ETIMEDOUT;
    ssize_t n = read(fd, p + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    got += static_cast<std::size_t>(n);
  }
  return error;
}

// Opens a regular file for reading in the child; FIFOs and devices are refused without blocking.
int open_regular(const char* path, struct stat* st) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -errno;
  if (fstat(fd, st) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    return -EINVAL;
  }
  return fd;
}

}  // namespace

Result<UserIds> lookup_user(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) return err("no passwd entry for uid " + std::to_string(uid));
  UserIds ids;
  ids.uid = pw.pw_uid;
  ids.gid = pw.pw_gid;
  ids.name = pw.pw_name;
  ids.home = pw.pw_dir;
#if defined(__APPLE__)
  std::vector<int> groups(64);
  int n = static_cast<int>(groups.size());
  while (getgrouplist(pw.pw_name, static_cast<int>(pw.pw_gid), groups.data(), &n) < 0 && groups.size() < 65536) {
    groups.resize(groups.size() * 2);
    n = static_cast<int>(groups.size());
  }
  for (int i = 0; i < n; ++i) ids.groups.push_back(static_cast<gid_t>(groups[i]));
#else
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && groups.size() < 65536) {
    groups.resize(std::max<std::size_t>(groups.size() * 2, static_cast<std::size_t>(n)));
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  ids.groups = std::move(groups);
#endif
  if (ids.groups.empty()) ids.groups.push_back(ids.gid);
  return ids;
}

Status make_dirs_as(const UserIds& user, const std::string& dir) {
  // Every prefix of the path, outermost first, prepared before the fork.
  std::vector<std::string> prefixes;
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
    if (dir[pos - 1] != '/') prefixes.push_back(dir.substr(0, pos));
  if (!dir.empty() && dir.back() != '/') prefixes.push_back(dir);
  std::vector<const char*> paths;
  for (const auto& p : prefixes) paths.push_back(p.c_str());

  KIVO_TRY(auto child, fork_as_user(user, [&paths](int out) {
             for (const char* p : paths) {
               if (mkdir(p, 0700) == 0) continue;
               int e = errno;
               struct stat st;
               if (e == EEXIST && stat(p, &st) == 0 && S_ISDIR(st.st_mode)) continue;
               report(out, e);
               return 1;
             }
             report(out, 0);
             return 0;
           }));
  int error = read_header(child.second, Clock::now() + kUserChildDeadline);
  close(child.second);
  if (error == ETIMEDOUT) {
    kill_and_reap(child.first);
    return err(kUserChildTimedOut);
  }
  wait_for(child.first);
  if (error != 0) return err(sys_message(error));
  return {};
}

Result<std::vector<Resolved>> resolve_as(const UserIds& user, const std::vector<std::string>& paths) {
  std::vector<const char*> cpaths;
  for (const auto& p : paths) cpaths.push_back(p.c_str());
  KIVO_TRY(auto child, fork_as_user(user, [&cpaths](int out) {
             report(out, 0);
             for (const char* p : cpaths) {
               // glibc's realpath into a caller buffer; fork leaves its allocator usable.
               char buf[PATH_MAX];
               int header[3] = {0, 0, 0};  // error, regular, length
               if (realpath(p, buf) == nullptr) {
                 header[0] = errno;
               } else {
                 struct stat st;
                 header[1] = stat(buf, &st) == 0 && S_ISREG(st.st_mode);
                 header[2] = static_cast<int>(strlen(buf));
               }
               if (!write_all(out, header, sizeof header) || !write_all(out, buf, static_cast<std::size_t>(header[2])))
                 return 1;
             }
             return 0;
           }));
  auto [pid, fd] = child;
  const auto deadline = Clock::now() + kUserChildDeadline;
  bool timed_out = false;
  int error = read_header(fd, deadline);
  std::string bytes = error == 0 ? read_to_end(fd, paths.size() * (PATH_MAX + 16), deadline, &timed_out) : std::string();
  close(fd);
  if (timed_out || error == ETIMEDOUT) {
    kill_and_reap(pid);
    return err(kUserChildTimedOut);
  }
  int status = wait_for(pid);
  if (error != 0) return err(sys_message(error));
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return err(sys_message(EIO));
  std::vector<Resolved> out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    int header[3];
    if (bytes.size() < at + sizeof header) return err(sys_message(EIO));
    std::memcpy(header, bytes.data() + at, sizeof header);
    at += sizeof header;
    auto length = static_cast<std::size_t>(header[2]);
    if (bytes.size() < at + length) return err(sys_message(EIO));
    out.push_back(Resolved{header[0], bytes.substr(at, length), header[1] != 0});
    at += length;
  }
  return out;
}

Result<std::string> read_as(const UserIds& user, const std::string& path, std::size_t max_bytes, ReadPart part) {
  const char* cpath = path.c_str();
  const bool tail = part == ReadPart::kTail;
  KIVO_TRY(auto child, fork_as_user(user, [cpath, max_bytes, tail](int out) {
             struct stat st;
             int fd = open_regular(cpath, &st);
             if (fd < 0) {
               report(out, -fd);
               return 1;
             }
             const auto size = static_cast<std::size_t>(st.st_size);
             if (!tail && size > max_bytes) {
               report(out, EFBIG);
               return 1;
             }
             if (tail && size > max_bytes && lseek(fd, static_cast<off_t>(size - max_bytes), SEEK_SET) < 0) {
               report(out, errno);
               return 1;
             }
             fcntl(fd, F_SETFL, 0);
             report(out, 0);
             char buf[16384];
             std::size_t left = max_bytes + (tail ? 0 : 1);
             while (left > 0) {
               ssize_t n = read(fd, buf, std::min(left, sizeof buf));
               if (n < 0 && errno == EINTR) continue;
               if (n <= 0) break;
               if (!write_all(out, buf, static_cast<std::size_t>(n))) break;
               left -= static_cast<std::size_t>(n);
             }
             return 0;
           }));
  auto [pid, fd] = child;
  const auto deadline = Clock::now() + kUserChildDeadline;
  bool timed_out = false;
  int error = read_header(fd, deadline);
  // One byte beyond the cap tells a whole file that grew meanwhile from one that fits.
  std::string bytes = error == 0 ? read_to_end(fd, max_bytes + (tail ? 0 : 1), deadline, &timed_out) : std::string();
  close(fd);
  if (timed_out || error == ETIMEDOUT) {
    kill_and_reap(pid);
    return err(kUserChildTimedOut);
  }
  int status = wait_for(pid);
  if (error != 0) return err(sys_message(error));
  if (!tail && bytes.size() > max_bytes) return err(sys_message(EFBIG));
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return err(sys_message(EIO));
  return bytes;
}

namespace {

struct ChildReport {
  int stage;
  int error;
};

[[noreturn]] void fail_child(int fd, SpawnFailure::Stage stage, int error) {
  ChildReport r{stage, error};
  write_all(fd, &r, sizeof r);
  _exit(127);
}

#if defined(__linux__)
constexpr unsigned kNetworkCaps[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

bool is_network_cap(unsigned c) {
  for (unsigned n : kNetworkCaps)
    if (n == c) return true;
  return false;
}

// Leaves the bounding set with the network capabilities alone, and no ambient ones: whatever the
// child runs gets only what the trusted file's own capabilities grant, bounded by these three.
bool limit_capabilities() {
  for (unsigned c = 0; prctl(PR_CAPBSET_READ, c, 0, 0, 0) >= 0; ++c)
    if (!is_network_cap(c) && prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0) return false;
  return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
}

std::uint32_t network_caps_mask() {
  std::uint32_t mask = 0;
  for (unsigned c : kNetworkCaps) mask |= 1u << c;
  return mask;
}

// Before the change of user: the network capabilities become inheritable (the change of user
// keeps that set), which is how the trusted file's inheritable capabilities are met at exec. An
// account running the file itself has none inheritable and so gets nothing.
bool lend_network_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].inheritable = network_caps_mask();
  data[1].inheritable = 0;
  return syscall(SYS_capset, &header, data) == 0;
}

// After the change of user: nothing permitted or effective is left, and only the network
// capabilities are inheritable. Nothing sing-box starts gets them: a program it runs would need
// the same inheritable file capabilities, which only root can give a file.
bool clear_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].inheritable = network_caps_mask();
  return syscall(SYS_capset, &header, data) == 0;
}

// The checked bytes in a sealed memory file: sing-box reads them through /dev/fd/3 at start and at
// every reload, and nobody, root included, can change them any more.
int sealed_copy(const std::string& bytes) {
  int fd = memfd_create("sing-box.json", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!write_all(fd, bytes.data(), bytes.size()) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
#endif

#if defined(__APPLE__)
// sing-box runs as root here: the checked bytes go to a root-only copy it reads at start and at
// every reload.
Result<std::string> root_copy(uid_t uid, const std::string& bytes) {
  const std::string dir = "/var/run/kivo";
  const std::string mine = dir + "/" + std::to_string(uid);
  for (const auto& d : {dir, mine}) {
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return err(sys_message(errno));
    struct stat st;
    if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return err(d + " is not root's folder");
    chmod(d.c_str(), 0700);
  }
  const std::string path = mine + "/sing-box.json";
  const std::string temp = path + ".new";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(sys_message(errno));
  bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  int e = errno;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) return err(sys_message(ok ? errno : e));
  return path;
}
#endif

void mark_other_fds_cloexec() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Status check_network_file_caps(const std::string& bin) {
#if defined(__linux__)
  vfs_cap_data caps{};
  ssize_t n = getxattr(bin.c_str(), "security.capability", &caps, sizeof caps);
  std::uint32_t want = 0;
  for (unsigned c : kNetworkCaps) want |= 1u << c;
  const std::uint32_t magic = le32toh(caps.magic_etc);
  const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
  const bool readable = n >= static_cast<ssize_t>(XATTR_CAPS_SZ_2) &&
                        (revision == VFS_CAP_REVISION_2 || revision == VFS_CAP_REVISION_3);
  // Permitted file capabilities would go to every account that runs the file: only inheritable
  // ones, which the helper's child alone brings along, keep them to the helper's sessions.
  const bool permitted = readable && (le32toh(caps.data[0].permitted) != 0 || le32toh(caps.data[1].permitted) != 0);
  const bool ok = readable && !permitted && (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0 &&
                  (le32toh(caps.data[0].inheritable) & want) == want;
  if (permitted)
    return err("sing-box gives its network capabilities to anyone who runs it; fix: sudo setcap " +
               std::string(kSingBoxFileCaps) + " " + bin);
  if (!ok) return err("sing-box lacks its network capabilities; fix: sudo setcap " + std::string(kSingBoxFileCaps) + " " + bin);
#else
  (void)bin;
#endif
  return {};
}

std::variant<pid_t, SpawnFailure> spawn_singbox(const UserIds& user, const SpawnPlan& plan) {
  // Everything the child needs is prepared here, before the fork.
#if defined(__linux__)
  int config_fd = sealed_copy(plan.config_bytes);
  if (config_fd < 0) return SpawnFailure{SpawnFailure::kSpawn, sys_message(errno)};
  std::string config_path = "/dev/fd/3";
#else
  int config_fd = -1;
  auto copy = root_copy(user.uid, plan.config_bytes);
  if (!copy) return SpawnFailure{SpawnFailure::kSpawn, copy.error()};
  std::string config_path = *copy;
#endif
  std::vector<std::string> args = {plan.bin, "run", "-c", config_path, "--disable-color"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // sing-box's own environment: nothing of the helper's.
  std::vector<std::string> vars = {"HOME=" + user.home, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const char* log = plan.log.c_str();
  const char* cwd = plan.cwd.c_str();
  const char* bin = plan.bin.c_str();
#if defined(__APPLE__)
  std::vector<gid_t> root_groups(NGROUPS_MAX);
  int root_ngroups = getgroups(static_cast<int>(root_groups.size()), root_groups.data());
#endif

  int fds[2];
  if (!make_pipe(fds)) {
    int e = errno;
    if (config_fd >= 0) close(config_fd);
    return SpawnFailure{SpawnFailure::kSpawn, sys_message(e)};
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    if (config_fd >= 0) close(config_fd);
    return SpawnFailure{SpawnFailure::kSpawn, sys_message(e)};
  }
  if (pid == 0) {
    int out = fds[1];
    // The helper ignores SIGPIPE; sing-box gets default dispositions and an empty mask.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
#if defined(__linux__)
    if (setgroups(user.groups.size(), user.groups.data()) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
        !limit_capabilities() || !lend_network_capabilities() || setresuid(user.uid, user.uid, user.uid) != 0 ||
        !clear_capabilities())
      fail_child(out, SpawnFailure::kSpawn, errno);
#else
    // sing-box stays root here; only the log is opened with the user's rights.
    if (setgroups(static_cast<int>(user.groups.size()), user.groups.data()) != 0 || setegid(user.gid) != 0 ||
        seteuid(user.uid) != 0)
      fail_child(out, SpawnFailure::kSpawn, errno);
#endif
    // Emptied and opened as the user: a link planted in the log's place cannot reach a root file.
    int logfd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (logfd < 0) fail_child(out, SpawnFailure::kOpenLog, errno);
    (void)ftruncate(logfd, 0);
    (void)fchmod(logfd, 0600);
    fcntl(logfd, F_SETFL, O_APPEND);
    int log_out = fcntl(logfd, F_DUPFD_CLOEXEC, 4);
    if (log_out < 0) fail_child(out, SpawnFailure::kOpenLog, errno);
    int log_err = fcntl(logfd, F_DUPFD_CLOEXEC, 4);
    if (log_err < 0) fail_child(out, SpawnFailure::kCloneLog, errno);
#if defined(__APPLE__)
    if (seteuid(0) != 0 || setegid(0) != 0 || setgroups(root_ngroups, root_groups.data()) != 0)
      fail_child(out, SpawnFailure::kSpawn, errno);
#endif
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) fail_child(out, SpawnFailure::kSpawn, errno);
    null_in = fcntl(null_in, F_DUPFD_CLOEXEC, 4);
    int config_in = config_fd >= 0 ? fcntl(config_fd, F_DUPFD_CLOEXEC, 4) : -1;
    if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(log_out, 1) < 0 || dup2(log_err, 2) < 0 ||
        (config_fd >= 0 && (config_in < 0 || dup2(config_in, 3) < 0)))
      fail_child(out, SpawnFailure::kSpawn, errno);
    if (chdir(cwd) != 0) fail_child(out, SpawnFailure::kSpawn, errno);
    mark_other_fds_cloexec();
    if (config_fd >= 0) fcntl(3, F_SETFD, 0);
    execve(bin, argv.data(), envp.data());
    fail_child(out, SpawnFailure::kSpawn, errno);
  }
  close(fds[1]);
  if (config_fd >= 0) close(config_fd);
  // Up to the exec the child runs as the user, who may stop it: it gets a deadline like the others.
  const auto deadline = Clock::now() + kUserChildDeadline;
  ChildReport r{};
  std::size_t got = 0;
  bool timed_out = false;
  while (got < sizeof r) {
    if (!readable_by(fds[0], deadline)) {
      timed_out = true;
      break;
    }
    ssize_t n = read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  if (timed_out) {
    kill_and_reap(pid);
    return SpawnFailure{SpawnFailure::kSpawn, "it did not start within 5 s", true};
  }
  if (got == 0) return pid;  // the exec closed the pipe: sing-box runs
  wait_for(pid);
  if (got < sizeof r) return SpawnFailure{SpawnFailure::kSpawn, sys_message(EIO)};
  return SpawnFailure{static_cast<SpawnFailure::Stage>(r.stage), sys_message(r.error)};
}

}  // namespace kivo::unix_main
