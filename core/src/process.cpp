/*
 * Starts a program with posix_spawnp and connects each standard stream to a pipe or to /dev/null.
 * A single poll loop then reads standard output and standard error and feeds standard input at the
 * same time, until all three pipes are closed or the deadline passes, and the child is reaped at
 * the end. The Pipe guard closes every descriptor still open on each return path. describe_command
 * only formats argv for messages.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kivo {
namespace {

// Owns both ends of a pipe; close_end sets an end to -1, so the destructor and the poll loop's
// checks skip it afterwards.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Close-on-exec keeps these ends out of the program; the dup2 copies made in the child drop the
  // flag, so only the three standard streams carry over.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return err("empty command");
  Pipe out, errp, in;
  // A pipe is opened only for a stream that is captured or fed; the others stay at -1 and are
  // never polled.
  if ((options.capture_stdout && !out.open()) || (options.capture_stderr && !errp.open()) ||
      (options.stdin_data && !in.open()))
    return err(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_data)
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout)
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.capture_stderr)
    posix_spawn_file_actions_adddup2(&actions, errp.fd[1], STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Only the three streams: a descriptor another thread opened without close-on-exec (a stream
  // of the C++ library) must not reach the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  // The caller may have blocked signals (worker threads); the child must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SIGPIPE is the only signal reset to its default, so an ignored SIGPIPE in the caller is not
  // inherited across exec.
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno, which is why rc goes to
  // strerror.
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(argv[0] + ": " + std::strerror(rc));

  // The parent's copies of the child's ends must be closed, or the read ends never reach end of
  // file after the program exits and the loop would wait until the timeout.
  out.close_end(1);
  errp.close_end(1);
  in.close_end(0);

  ProcessOutput result;
  std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  // Empty input closes the write end at once, so the program sees end of input straight away
  // instead of waiting on a pipe nobody writes.
  if (options.stdin_data && to_write.empty()) in.close_end(1);
  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();

  char buf[8192];
  // Reading both outputs while writing the input keeps the program and this loop from each
  // blocking on a full pipe.
  while (out.fd[0] >= 0 || errp.fd[0] >= 0 || in.fd[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) { idx_out = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
    if (errp.fd[0] >= 0) { idx_err = n; fds[n++] = {errp.fd[0], POLLIN, 0}; }
    if (in.fd[1] >= 0) { idx_in = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
    int wait_ms = -1;
    if (options.timeout) {
      // The time left is recomputed on every pass; once it runs out the child is killed and the
      // loop ends, output read so far stays in result, and the child is still reaped below.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Pipe& p, std::string& sink) {
      // POLLHUP and POLLERR are accepted too, so the end of file after the program exits is read
      // and the pipe gets closed.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(p.fd[0], buf, sizeof buf);
      if (r > 0)
        sink.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR)
        p.close_end(0);
    };
    drain(idx_out, out, result.out);
    drain(idx_err, errp, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
      // Any write error other than EINTR drops the rest of the input rather than failing the run.
      if (w < 0 && errno != EINTR) to_write = {};
      if (to_write.empty()) in.close_end(1);
    }
  }

  int status = 0;
  // Retries only when interrupted by a signal, so the status is read once the child has ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, exit(3) gives exit_code 3 and term_signal 0, while a kill after the timeout gives
  // exit_code -1 and term_signal 9.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::string describe_command(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    // For example, {"echo", "a b", "it's"} gives echo 'a b' 'it'\''s', and an empty argument gives
    // ''.
    if (a.find_first_of(" \t'\"\\$") == std::string::npos && !a.empty()) {
      s += a;
    } else {
      s += '\'';
      for (char c : a) s += (c == '\'') ? std::string("'\\''") : std::string(1, c);
      s += '\'';
    }
  }
  return s;
}

}  // namespace kivo
