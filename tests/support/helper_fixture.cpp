/*
 * Test support for running code as unprivileged users and for driving the privileged helper
 * process. A per-process run directory under /tmp and every test user created are recorded in one
 * process-wide Owned record, which removes them when the creating process exits; forked children
 * skip that cleanup. run_as and run_as_ids fork, drop to the given ids, run a callback, and return
 * its output and exit code through a pipe within a timeout. TrustedDir installs root-owned program
 * copies, and HelperProcess spawns the staged helper with a built environment, waits until its log
 * reports listening, and on stop kills the processes it started before terminating it. The helper
 * and stub binaries are copied once, on first use, into run_dir()/bin.
 */
#include "helper_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/process.h"

extern char** environ;

namespace kivo::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// errno is read when the message is built, so this must follow the failing call directly;
// posix_spawn reports its error as a return value, which is why the constructor copies it into
// errno before calling this.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The run's name for what it makes (see test-run.sh): KIVO_RUN_ID, else this process's id.
std::string run_id() {
  const char* given = std::getenv("KIVO_RUN_ID");
  std::string id = given ? given : "";
  // Accepts 1 to 12 lowercase letters or digits; an unset, empty, too long or mixed-case value
  // falls back to the pid, e.g. "Run_1" is rejected for its capital and underscore.
  bool ok = !id.empty() && id.size() <= 12 && id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
  return ok ? id : std::to_string(getpid());
}

// What this process made on the machine, undone as it exits (never by a forked child).
struct Owned {
  // Captured when the static is first built, so a forked child inherits this value, sees a
  // different getpid, and its destructor returns at once.
  pid_t owner = getpid();
  std::string dir;
  std::vector<std::string> users;
  ~Owned() {
    if (getpid() != owner) return;
    // Each user is deleted through the run script and its exit code ignored, so one failed delete
    // does not stop the rest of the cleanup.
    for (const auto& user : users) run_command({KIVO_TEST_RUN_SCRIPT, "user-del", user});
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Owned& owned() {
  // Built on first use and destroyed at normal process exit only; _exit or death by signal leaves
  // the users and directory behind.
  static Owned things;
  return things;
}

std::string make_temp_dir(const char* prefix) {
  // mkdtemp rewrites the six X's in place, so the buffer must be writable and the returned string
  // is the created path; run_dir() here creates the run directory on first use.
  std::string tmpl = run_dir() + "/" + prefix + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  // mkdtemp creates the directory 0700; it is opened to 0755 so children that gave up root can
  // reach inside.
  chmod(tmpl.c_str(), 0755);
  return tmpl;
}

// A root-owned copy of a built program in run_dir(), made once.
std::string staged(const std::string& built, const std::string& name) {
  fs::path dir = fs::path(run_dir()) / "bin";
  fs::path target = dir / name;
  // Copies only when the target is absent, so a later call with the same name keeps the first
  // copy.
  if (!fs::exists(target)) {
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    fs::copy_file(built, target, fs::copy_options::overwrite_existing);
    // A failed chown is fatal only when running as root; a non-root run keeps the file as its own.
    if (chown(target.c_str(), 0, 0) != 0 && geteuid() == 0) fail("chown " + target.string());
    chmod(target.c_str(), 0755);
  }
  return target;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal death maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137; any other state
  // gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ChildOutcome run_in_child(const std::function<bool()>& become, const std::function<std::string()>& fn,
                          std::chrono::milliseconds timeout) {
  // The child has given up root: what it may ask for is made here first.
  helper_binary();
  // These calls also fill their statics in the parent, so a call made in the child only returns
  // the cached path.
  stub_binary();
  int fds[2];
  // The child's write end stays open until _exit, which is what gives the parent end-of-file;
  // O_CLOEXEC keeps both ends out of anything exec'd.
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(fds[0]);
    int code = 0;
    std::string out;
    // Exit codes: 125 when the ids or environment could not be taken, 126 when fn threw, 0
    // otherwise; the parent uses 124 for a timeout.
    if (!become()) {
      out = std::string("could not take the user's ids: ") + std::strerror(errno);
      code = 125;
    } else {
      try {
        out = fn();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
        code = 126;
      }
    }
    // Output is sent only after fn returns, so the parent sees nothing before then; a failed write
    // just truncates it.
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    _exit(code);  // no test-framework teardown in the child
  }
  close(fds[1]);
  ChildOutcome outcome;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  bool timed_out = false;
  // Stops at end-of-file, a read error, a poll error other than EINTR, or the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    outcome.output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // The child is killed only on timeout, but always reaped, so no zombie remains; the timeout code
  // 124 replaces its status.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = timed_out ? 124 : decode_status(status);
  return outcome;
}

void apply_env(const Env& env) {
  // Entries are applied in order with overwrite on, so a later entry for the same name wins.
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace

std::string TestUser::data_dir() const { return home + "/.local/share/dev.kivo.desktop"; }

TestUser extra_user(const std::string& tag, const std::string& home) {
  // The run script receives this process's pid, the tag and an optional home; the first line of
  // its output is taken as the new user's name.
  std::vector<std::string> argv{KIVO_TEST_RUN_SCRIPT, "user-add", std::to_string(getpid()), tag};
  if (!home.empty()) argv.push_back(home);
  auto made = run_process(argv);
  // With no newline in the output, substr takes all of it.
  std::string name = made.ok() ? made->out.substr(0, made->out.find('\n')) : "";
  if (!made.ok() || !made->success() || name.empty())
    throw std::runtime_error("could not create a test user: " + (made.ok() ? made->err : made.error()));
  // Recorded before the passwd lookup, so the user is still deleted at exit even if the lookup
  // below throws.
  owned().users.push_back(name);
  passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) throw std::runtime_error("the test user " + name + " has no passwd entry");
  return TestUser{name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

const TestUser& test_user() {
  // Created once per process on first call, with an empty tag and the default home.
  static const TestUser user = extra_user("");
  return user;
}

void join_access_group(const std::string& name) {
  // run_command gives -1 when usermod cannot be spawned, which also lands here.
  if (run_command({"usermod", "-a", "-G", "kivo", name}) != 0)
    throw std::runtime_error("could not make " + name + " a member of the group kivo");
}

const std::string& run_dir() {
  static const std::string dir = [] {
    std::string path = "/tmp/kivo-run-" + run_id() + "-" + std::to_string(getpid());
    std::error_code ec;
    // Clears a leftover directory of the same name, ignoring any error.
    fs::remove_all(path, ec);  // a dead process's with the same id
    // mkdir is subject to the umask, so the mode is set again explicitly.
    if (mkdir(path.c_str(), 0755) != 0) fail("mkdir " + path);
    chmod(path.c_str(), 0755);
    owned().dir = path;
    return path;
  }();
  return dir;
}

ChildOutcome run_as(const TestUser& user, const std::function<std::string()>& fn, const Env& env,
                    std::chrono::milliseconds timeout) {
  return run_in_child(
      [&] {
        // Order matters: groups and gid must be set while still root, since after setresuid to
        // another user setresgid would fail; setting all three ids each time leaves no way back to
        // root.
        if (initgroups(user.name.c_str(), user.gid) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
            setresuid(user.uid, user.uid, user.uid) != 0)
          return false;
        // XDG overrides are dropped so paths follow the new HOME; the test's env is applied after
        // and may set any of them again.
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
          unsetenv(v);
        setenv("HOME", user.home.c_str(), 1);
        setenv("USER", user.name.c_str(), 1);
        setenv("LOGNAME", user.name.c_str(), 1);
        apply_env(env);
        // A failed chdir counts as a failed switch, so the child exits 125.
        return chdir(user.home.c_str()) == 0;
      },
      fn, timeout);
}

ChildOutcome run_as_ids(uid_t uid, gid_t gid, const std::function<std::string()>& fn, const Env& env,
                        std::chrono::milliseconds timeout) {
  return run_in_child(
      [&] {
        gid_t groups[] = {gid};
        // Only the given gid becomes a supplementary group, with no passwd lookup, so ids without
        // a passwd entry work; HOME and the rest stay as the parent's.
        if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
        apply_env(env);
        return chdir("/") == 0;
      },
      fn, timeout);
}

namespace {
// Every stand-in the live TrustedDirs hold: a helper started with knobs hands them to these.
std::vector<std::string>& installed_stand_ins() {
  // Holds the stub copies installed by any live TrustedDir; HelperProcess writes a .knobs file
  // beside each one.
  static std::vector<std::string> paths;
  return paths;
}
}  // namespace

TrustedDir::TrustedDir() : path_(make_temp_dir("kivo-trusted")) {}

TrustedDir::~TrustedDir() {
  auto& all = installed_stand_ins();
  // The trailing slash keeps a sibling directory whose name merely begins with path_ from
  // matching.
  std::erase_if(all, [this](const std::string& p) { return p.starts_with(path_ + "/"); });
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TrustedDir::install(const std::string& name, const std::string& folder, const std::string& program) const {
  fs::path dir = fs::path(path_) / folder;
  fs::create_directories(dir);
  // Opens each level from the new folder up to, but not including, path_ to 0755; path_ already
  // got 0755 from make_temp_dir.
  for (fs::path p = dir; p != path_; p = p.parent_path()) chmod(p.c_str(), 0755);
  fs::path target = dir / name;
  fs::copy_file(program.empty() ? stub_binary() : program, target, fs::copy_options::overwrite_existing);
  // Unlike staged, the result of chown is ignored here.
  chown(target.c_str(), 0, 0);
  chmod(target.c_str(), 0755);
  // As the package installs sing-box: the helper runs only a binary that carries these.
  if (name.starts_with("sing-box") &&
      run_command({"setcap", "cap_net_admin,cap_net_raw,cap_net_bind_service+ei", target.string()}) != 0)
    throw std::runtime_error("setcap " + target.string() + " failed (is libcap2-bin installed?)");
  // Only the default stub copies are tracked, so a given program gets no knobs file.
  if (program.empty()) installed_stand_ins().push_back(target);
  return target;
}

HelperProcess::HelperProcess(const Env& env, const std::string& socket_path)
    : dir_(make_temp_dir("kivo-helper-test")), socket_(socket_path.empty() ? dir_ + "/helper.sock" : socket_path) {
  // sing-box gets nothing of the helper's environment: the stand-ins read their knobs from a
  // root-owned file beside them instead.
  std::string knobs;
  // Only KIVO_STUB_ entries go into the knobs text, e.g. {KIVO_STUB_MODE, fail} gives
  // "KIVO_STUB_MODE=fail\n"; each file is rewritten, so an env without such entries leaves them
  // empty.
  for (const auto& [k, v] : env)
    if (k.starts_with("KIVO_STUB_")) knobs += k + "=" + v + "\n";
  for (const auto& stand_in : installed_stand_ins()) write_file(stand_in + ".knobs", knobs);
  std::string log = dir_ + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin and stdout go to /dev/null; stderr is appended to dir_/stderr, which wait_for_stderr and
  // stderr_text read.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> vars;
  // The system DNS a test helper could change stays in its folder, unless the test names its own.
  Env all{{"KIVO_HELPER_RESOLV_CONF", dir_ + "/resolv.conf"},
          {"KIVO_HELPER_STATE_DIR", dir_ + "/state"},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus"}};
  // The test's env follows the defaults so it can override them, and the socket entry comes last
  // so socket_ always wins.
  all.insert(all.end(), env.begin(), env.end());
  all.emplace_back("KIVO_HELPER_SOCKET", socket_);
  // Keeps the last value, matching the one actually passed to the helper.
  for (const auto& [k, v] : all)
    if (k == "KIVO_HELPER_STATE_DIR") state_dir_ = v;
  // The last value of a name wins, and only that one is passed: getenv would take the first.
  auto last_of = [&all](const std::string& key, std::size_t from) {
    // True when key does not occur at index from or later. An inherited variable (from 0) is kept
    // only when all never names it; for all[i] the search starts at i + 1, so if the state dir
    // appears at indexes 1 and 4, only index 4 is passed.
    return std::none_of(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), [&](const auto& e) { return e.first == key; });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var(*e);
    if (last_of(var.substr(0, var.find('=')), 0)) vars.push_back(std::move(var));
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    if (last_of(all[i].first, i + 1)) vars.push_back(all[i].first + "=" + all[i].second);
  std::vector<char*> envp;
  // envp points into the strings in vars, so vars must outlive posix_spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = helper_binary();
  char* argv[] = {bin.data(), nullptr};
  int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    fail("start " + bin);
  }
  // On failure the log is read before stop, so the error shows what the helper printed.
  if (!wait_for_stderr("listening on", 10s)) {
    std::string text = stderr_text();
    stop();
    throw std::runtime_error("kivo-vpn-helper did not start listening: " + text);
  }
}

HelperProcess::~HelperProcess() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Rereads the whole file on every call.
std::string HelperProcess::stderr_text() const { return read_file(dir_ + "/stderr"); }

bool HelperProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stderr_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int HelperProcess::stop() {
  // stop and kill_helper_only both set pid_ to -1, so repeated calls return 0.
  if (pid_ <= 0) return 0;
  // A sing-box the helper still runs would outlive it (the helper leaves it on exit by design);
  // a test that failed half-way must not leave one behind.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    // The last ')' is used because the command name in stat may hold spaces or parentheses; state
    // and parent pid follow ") ".
    auto close_paren = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    // Only direct children of the helper match; a process gone before its stat is read gives empty
    // text and is skipped.
    if (close_paren != std::string::npos && std::sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid) == 2 &&
        ppid == pid_)
      kill(std::stoi(name), SIGKILL);
  }
  // One taken back from an earlier helper is not its child: the session it wrote down names it.
  std::string record = read_file(state_dir_ + "/session.json");
  if (auto at = record.find("\"pid\":"); at != std::string::npos) {
    // The number is read straight after "\"pid\":" without JSON parsing; atoi yields 0 for
    // anything else, which taken > 1 rejects, and the cmdline check skips a pid now used by an
    // unrelated program.
    pid_t taken = std::atoi(record.c_str() + at + 6);
    if (taken > 1 && read_file("/proc/" + std::to_string(taken) + "/cmdline").find("sing-box") != std::string::npos)
      kill(taken, SIGKILL);
  }
  // waitpid blocks until the helper exits after SIGTERM; the raw wait status is returned, not
  // decode_status's value.
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

// Skips the child sweep in stop, so processes the helper started keep running.
void HelperProcess::kill_helper_only() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string raw_exchange(const std::string& socket_path, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed and the copy stops one byte short, so sun_path stays NUL-terminated; a longer
  // path is cut.
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string e = std::strerror(errno);
    close(fd);
    return "<connect: " + e + ">";
  }
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the helper may close early (an over-long line): read what it said
    off += static_cast<std::size_t>(n);
  }
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // Reads until the helper closes the connection; on timeout any partial reply is replaced by
  // "<timeout>".
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      got = "<timeout>";
      break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return got;
}

std::string helper_binary() {
  // Staged on first call only; later calls return the same path.
  static const std::string path = staged(KIVO_TEST_HELPER_BINARY, "kivo-vpn-helper");
  return path;
}

std::string stub_binary() {
  static const std::string path = staged(KIVO_TEST_STUB_BINARY, "singbox-stub");
  return path;
}

int run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0]; stdin is inherited, stdout and stderr are discarded,
  // and a spawn or wait failure gives -1.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return decode_status(status);
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  // A pid counts as alive when its stat can be read and its state is not zombie ('Z').
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] != 'Z';
}

void write_file(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("write " + path);
    out << text;
  }
  // The inner scope closed and flushed the stream before ownership and mode are set.
  if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0) fail("chown/chmod " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened inserts no characters, so an empty string is returned; stop
  // relies on this for a missing session file.
  s << in.rdbuf();
  return s.str();
}

}  // namespace kivo::testsupport
