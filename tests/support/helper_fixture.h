// Test fixtures for the real kivo-vpn-helper: an ordinary test user, code run as that user, a
// trusted place for the sing-box stand-in, and the helper itself on a socket of its own.
// The tests run as root (here and in CI). Everything a test process makes on the machine is its
// own, named by the run (test-run.sh) and removed when the process ends. See tests/README.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::testsupport {

using Env = std::vector<std::pair<std::string, std::string>>;

// An ordinary user the tests act as, in group "kivo", made for this process.
struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  // The helper's allowed directory for this user: home + ".local/share/dev.kivo.desktop".
  std::string data_dir() const;
};
// This process's test user ("kt-RUN-PID", a fresh home under /home), made on first use. Every
// test user is a member of the group "kivo", which may use the helper (tests have no seat session).
const TestUser& test_user();
// Makes the user a member of the group "kivo" again (after a test took it out).
void join_access_group(const std::string& name);
// Another user of this process ("kt-RUN-PID-TAG"; `tag` letters and digits), with `home` as its
// home directory (not created) when given, otherwise a fresh one. Both go when the process ends.
TestUser extra_user(const std::string& tag, const std::string& home = "");

// This process's own folder under /tmp (root-owned, 0755: every user reaches it), removed when
// the process ends; a later run sweeps it if the process died.
const std::string& run_dir();

// What code run in a child process gave back.
struct ChildOutcome {
  int exit_code = -1;  // 0 when `fn` returned; 124 on time-out; 128+N when killed by signal N
  std::string output;  // the text `fn` returned
};

// Forks; the child takes the user's ids for good (supplementary groups, group, user), sets HOME,
// USER and LOGNAME, drops XDG_* variables, applies `env`, changes to the home directory, runs `fn`
// and hands its text back. Call it before the test process starts threads of its own: the child
// has only the calling thread.
ChildOutcome run_as(const TestUser& user, const std::function<std::string()>& fn, const Env& env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The same for bare ids (users without a password entry, or root).
ChildOutcome run_as_ids(uid_t uid, gid_t gid, const std::function<std::string()>& fn, const Env& env = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh directory in run_dir(), owned by root, mode 0755: the helper trusts executables in it
// (root-owned chain, /tmp being sticky) and every user can reach them. Removed on destruction.
class TrustedDir {
 public:
  TrustedDir();
  ~TrustedDir();
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;

  const std::string& path() const { return path_; }
  // Copies `program` (default: the stand-in) to path()/<folder>/<name>, mode 0755, and returns it.
  // A name starting with "sing-box" gets the network file capabilities the helper requires.
  std::string install(const std::string& name = "sing-box", const std::string& folder = "binaries",
                      const std::string& program = "") const;

 private:
  std::string path_;
};

// The real kivo-vpn-helper, started as root on a socket in a fresh directory, with `env` added to
// its environment. The stand-in's knobs (KIVO_STUB_*) in `env` are written to "<stand-in>.knobs"
// beside every stand-in a live TrustedDir holds, since sing-box gets nothing of the helper's
// environment.
// `socket_path` chooses the socket instead (its folder must exist).
class HelperProcess {
 public:
  explicit HelperProcess(const Env& env = {}, const std::string& socket_path = "");
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  const std::string& socket_path() const { return socket_; }
  // KIVO_HELPER_SOCKET for clients of this helper.
  Env client_env() const { return {{"KIVO_HELPER_SOCKET", socket_}}; }
  // What the helper wrote to its standard error so far.
  std::string stderr_text() const;
  // Waits (up to `timeout`) until its standard error contains `text`.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) const;
  pid_t pid() const { return pid_; }
  // Kills the sing-box it still runs (its own child, or one it took back from an earlier helper),
  // then SIGTERM to the helper and waits; gives the wait status.
  int stop();
  // SIGKILL to the helper alone, as a crash: what it ran goes on (a later helper on the same state
  // folder takes it back, or the test ends it).
  void kill_helper_only();
  // Its state folder (KIVO_HELPER_STATE_DIR): where it writes down its session and block.
  const std::string& state_dir() const { return state_dir_; }

 private:
  std::string dir_;
  std::string state_dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// One exchange with raw bytes: connects to `socket`, sends `bytes` as given (nothing when empty),
// and returns all the peer sent until it closed; "<timeout>" if it kept the connection open past
// `timeout`, "<connect: …>" when the connection failed.
std::string raw_exchange(const std::string& socket, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The built programs, copied into run_dir() on first use, so that the test user can run them
// wherever the build lies.
std::string helper_binary();
std::string stub_binary();

// Runs a command (argv, PATH lookup) and gives its exit status, or -1.
int run_command(const std::vector<std::string>& argv);

// Whether the process `pid` exists and is not a zombie.
bool process_alive(pid_t pid);

// Writes a file (whole), creating or truncating it, then gives it to `uid`/`gid`.
void write_file(const std::string& path, const std::string& text, uid_t uid = 0, gid_t gid = 0, mode_t mode = 0644);
std::string read_file(const std::string& path);

}  // namespace kivo::testsupport
