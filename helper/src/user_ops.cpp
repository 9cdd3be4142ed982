#include "user_ops.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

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

// Reads from `fd` until end of stream, keeping at most `max` bytes (the rest is drained).
std::string read_to_end(int fd, std::size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t take = std::min(static_cast<std::size_t>(n), max - std::min(max, out.size()));
    out.append(buf, take);
  }
  return out;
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
    close(fds[0]);
    if (!drop_to_user(user)) {
      report(fds[1], errno);
      _exit(1);
    }
    _exit(body(fds[1]));
  }
  close(fds[1]);
  return std::pair{pid, fds[0]};
}

// Reads the child's leading error number; a child that died without one counts as EIO.
int read_header(int fd) {
  int error = EIO;
  std::size_t got = 0;
  char* p = reinterpret_cast<char*>(&error);
  while (got < sizeof error) {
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
               if (mkdir(p, 0777) == 0) continue;
               int e = errno;
               struct stat st;
               if (e == EEXIST && stat(p, &st) == 0 && S_ISDIR(st.st_mode)) continue;
               report(out, e);
               return 1;
             }
             report(out, 0);
             return 0;
           }));
  int error = read_header(child.second);
  close(child.second);
  wait_for(child.first);
  if (error != 0) return err(sys_message(error));
  return {};
}

Status read_file_as(const UserIds& user, const std::string& path, std::size_t max_bytes,
                    const std::function<void(std::FILE*)>& consume) {
  const char* cpath = path.c_str();
  KIVO_TRY(auto child, fork_as_user(user, [cpath, max_bytes](int out) {
             struct stat st;
             int fd = open_regular(cpath, &st);
             if (fd < 0) {
               report(out, -fd);
               return 1;
             }
             if (static_cast<std::size_t>(st.st_size) > max_bytes) {
               report(out, EFBIG);
               return EFBIG;
             }
             fcntl(fd, F_SETFL, 0);
             report(out, 0);
             char buf[16384];
             std::size_t total = 0;
             for (;;) {
               ssize_t n = read(fd, buf, sizeof buf);
               if (n < 0 && errno == EINTR) continue;
               if (n < 0) return errno;
               if (n == 0) return 0;
               total += static_cast<std::size_t>(n);
               if (total > max_bytes) return EFBIG;  // it grew meanwhile
               if (!write_all(out, buf, static_cast<std::size_t>(n))) return EPIPE;
             }
           }));
  auto [pid, fd] = child;
  int error = read_header(fd);
  if (error == 0) {
    if (std::FILE* stream = fdopen(fd, "r")) {
      consume(stream);
      // Drain what the consumer left, so the child can finish; then close.
      char buf[16384];
      while (std::fread(buf, 1, sizeof buf, stream) > 0) {
      }
      std::fclose(stream);
      fd = -1;
    } else {
      error = errno;
    }
  }
  if (fd >= 0) close(fd);
  int status = wait_for(pid);
  if (error != 0) return err(sys_message(error));
  if (status < 0 || !WIFEXITED(status)) return err(sys_message(EIO));
  if (WEXITSTATUS(status) != 0) return err(sys_message(WEXITSTATUS(status)));
  return {};
}

Result<std::string> read_tail_as(const UserIds& user, const std::string& path, std::size_t max_bytes) {
  const char* cpath = path.c_str();
  KIVO_TRY(auto child, fork_as_user(user, [cpath, max_bytes](int out) {
             struct stat st;
             int fd = open_regular(cpath, &st);
             if (fd < 0) {
               report(out, -fd);
               return 1;
             }
             off_t start = st.st_size > static_cast<off_t>(max_bytes) ? st.st_size - static_cast<off_t>(max_bytes) : 0;
             if (lseek(fd, start, SEEK_SET) < 0) {
               report(out, errno);
               return 1;
             }
             report(out, 0);
             char buf[4096];
             std::size_t left = max_bytes;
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
  int error = read_header(fd);
  std::string bytes = error == 0 ? read_to_end(fd, max_bytes) : std::string();
  close(fd);
  wait_for(pid);
  if (error != 0) return err(sys_message(error));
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
// Keeps only the network capabilities, as ambient ones so that they survive the exec of an
// ordinary executable run by an ordinary user.
bool keep_network_caps_only() {
  constexpr unsigned caps[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};
  __u32 mask = 0;
  for (unsigned c : caps) mask |= 1u << c;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = data[0].inheritable = mask;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  for (unsigned c : caps)
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c, 0, 0) != 0) return false;
  return true;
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

std::variant<pid_t, SpawnFailure> spawn_singbox(const UserIds& user, const SpawnPlan& plan) {
  // Everything the child needs is prepared here, before the fork.
  std::vector<std::string> args = {plan.bin, "run", "-c", plan.config, "--disable-color"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* log = plan.log.c_str();
  const char* cwd = plan.cwd.c_str();
  const char* bin = plan.bin.c_str();
#if defined(__APPLE__)
  std::vector<gid_t> root_groups(NGROUPS_MAX);
  int root_ngroups = getgroups(static_cast<int>(root_groups.size()), root_groups.data());
#endif

  int fds[2];
  if (!make_pipe(fds)) return SpawnFailure{SpawnFailure::kSpawn, sys_message(errno)};
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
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
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresuid(user.uid, user.uid, user.uid) != 0 ||
        !keep_network_caps_only())
      fail_child(out, SpawnFailure::kSpawn, errno);
#else
    // sing-box stays root here; only the log is opened with the user's rights.
    if (setgroups(static_cast<int>(user.groups.size()), user.groups.data()) != 0 || setegid(user.gid) != 0 ||
        seteuid(user.uid) != 0)
      fail_child(out, SpawnFailure::kSpawn, errno);
#endif
    // Emptied and opened as the user: a link planted in the log's place cannot reach a root file.
    int logfd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (logfd < 0) fail_child(out, SpawnFailure::kOpenLog, errno);
    (void)ftruncate(logfd, 0);
    fcntl(logfd, F_SETFL, O_APPEND);
    int log_out = fcntl(logfd, F_DUPFD_CLOEXEC, 3);
    if (log_out < 0) fail_child(out, SpawnFailure::kOpenLog, errno);
    int log_err = fcntl(logfd, F_DUPFD_CLOEXEC, 3);
    if (log_err < 0) fail_child(out, SpawnFailure::kCloneLog, errno);
#if defined(__APPLE__)
    if (seteuid(0) != 0 || setegid(0) != 0 || setgroups(root_ngroups, root_groups.data()) != 0)
      fail_child(out, SpawnFailure::kSpawn, errno);
#endif
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) fail_child(out, SpawnFailure::kSpawn, errno);
    null_in = fcntl(null_in, F_DUPFD_CLOEXEC, 3);
    if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(log_out, 1) < 0 || dup2(log_err, 2) < 0)
      fail_child(out, SpawnFailure::kSpawn, errno);
    if (chdir(cwd) != 0) fail_child(out, SpawnFailure::kSpawn, errno);
    mark_other_fds_cloexec();
    execve(bin, argv.data(), environ);
    fail_child(out, SpawnFailure::kSpawn, errno);
  }
  close(fds[1]);
  ChildReport r{};
  std::size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  if (got == 0) return pid;  // the exec closed the pipe: sing-box runs
  wait_for(pid);
  if (got < sizeof r) return SpawnFailure{SpawnFailure::kSpawn, sys_message(EIO)};
  return SpawnFailure{static_cast<SpawnFailure::Stage>(r.stage), sys_message(r.error)};
}

}  // namespace kivo::unix_main
