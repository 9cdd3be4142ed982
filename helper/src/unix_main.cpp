#include "unix_main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "access.h"
#include "child_process.h"
#include "config_check.h"
#if defined(__linux__)
#include "config_facts.h"
#include "guard/kill_switch.h"
#include "resolver/dns_session.h"
#include "resolver/tun_link.h"
#endif
#include "line_io.h"
#include "log_tail.h"
#include "owner_watch.h"
#include "paths.h"
#include "session_record.h"
#include "takeover.h"
#include "user_ops.h"

namespace kivo::unix_main {
namespace {

using protocol::Response;
using namespace std::chrono_literals;

constexpr auto kStartupCheck = 1200ms;
// How long a sing-box the helper spawned may take to close before it is killed.
constexpr auto kCloseGrace = 3s;
// A peer that has not sent its whole request line by then is dropped without an answer.
constexpr auto kDefaultReadTimeout = 10s;

struct State {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<ChildProcess> child;
  uid_t owner = 0;  // who started it: only they see, stop or replace it
};

std::mutex STATE_MUTEX;
State STATE;
// Whole starts and stops run one at a time, so at most one sing-box runs and a stop that arrives
// during a start's 1.2-second check stops what that start leaves running.
std::mutex OPS_MUTEX;

std::string sys_message(int e) { return std::generic_category().message(e); }

// Open connections, per peer uid and in all: one account cannot take every descriptor or thread,
// and the owner of a session still reaches the helper while another holds its share. Accounts that
// may not use the helper (they may only ping) have a small pool of their own and little time to
// say so, so that they cannot fill the pool of those who may; root's are not counted.
struct Pool {
  int per_uid;
  int total;
};
constexpr Pool kUsersPool{16, 128};
constexpr Pool kPingOnlyPool{4, 32};
constexpr auto kPingOnlyReadTimeout = 2s;
constexpr auto kAcceptBackoff = 100ms;

class ConnectionCount {
 public:
  explicit ConnectionCount(Pool pool) : pool_(pool) {}
  bool admit(uid_t uid) {
    // Root's `--stop` always gets through: root could take the descriptors anyway.
    if (uid == 0) return true;
    std::lock_guard lock(mu_);
    int& mine = by_uid_[uid];
    if (total_ >= pool_.total || mine >= pool_.per_uid) {
      if (mine == 0) by_uid_.erase(uid);
      return false;
    }
    ++mine;
    ++total_;
    return true;
  }
  void release(uid_t uid) {
    if (uid == 0) return;
    std::lock_guard lock(mu_);
    --total_;
    if (--by_uid_[uid] <= 0) by_uid_.erase(uid);
  }

 private:
  const Pool pool_;
  std::mutex mu_;
  std::map<uid_t, int> by_uid_;
  int total_ = 0;
};
ConnectionCount USERS(kUsersPool);
ConnectionCount PING_ONLY(kPingOnlyPool);

std::chrono::milliseconds read_timeout_from_env() {
  // Tests shorten it; only root sets the helper's environment.
  if (const char* v = std::getenv("KIVO_HELPER_READ_TIMEOUT_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kDefaultReadTimeout;
}

struct Peer {
  uid_t uid;
  gid_t gid;
  pid_t pid;
};

std::optional<Peer> peer_of(int fd) {
#if defined(__linux__)
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return Peer{cred.uid, cred.gid, cred.pid};
#else
  Peer p{};
  if (getpeereid(fd, &p.uid, &p.gid) != 0) return std::nullopt;
  socklen_t len = sizeof p.pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &p.pid, &len) != 0) p.pid = 0;
  return p;
#endif
}

class PeerProcess;

// Who is at the other end of a connection, judged once as it is accepted.
struct Admission {
  Peer peer;
  std::shared_ptr<const PeerProcess> process;  // held from before the judgement
  Result<UserIds> user = err("root");           // not looked up for root
  Result<Access> access = err("root");
  bool may_use() const { return peer.uid == 0 || access.ok(); }
};

// The process at the other end of a connection, by pidfd where the system has one: SO_PEERPIDFD
// (the socket's own, taken at connect), else a pidfd opened now.
class PeerProcess {
 public:
  PeerProcess(int fd, pid_t pid) {
#if defined(__linux__)
    constexpr int kSoPeerPidfd = 77;  // SO_PEERPIDFD, Linux 6.5
    socklen_t len = sizeof pidfd_;
    if (getsockopt(fd, SOL_SOCKET, kSoPeerPidfd, &pidfd_, &len) != 0) pidfd_ = -1;
    if (pidfd_ < 0 && pid > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)fd;
    (void)pid;
#endif
  }
  ~PeerProcess() {
    if (pidfd_ >= 0) close(pidfd_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Whether it has exited (so its pid may be another process's by now).
  bool ended() const {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int pidfd_ = -1;
};

// Whose the session is: the tracked sing-box's owner, else (after a drop, when the table is all
// that is left of it) the kill switch's block's.
std::optional<uid_t> session_owner() {
  reap_if_exited();
  {
    std::lock_guard lock(STATE_MUTEX);
    if (STATE.pid) return STATE.owner;
  }
#if defined(__linux__)
  return helper_guard::guard_owner();
#else
  return std::nullopt;
#endif
}

// The session runs, or its block stands, for someone other than `uid`.
bool someone_elses(uid_t uid) {
  auto owner = session_owner();
  return owner && *owner != uid;
}

// The kill switch's state for an answer about the session (Linux).
void add_kill_switch(Response& response, bool singbox_running) {
#if defined(__linux__)
  response.kill_switch = helper_guard::guard_state(singbox_running);
#else
  (void)response;
  (void)singbox_running;
#endif
}


// A start that asked for the kill switch and cannot have its table starts nothing.
Response kill_switch_refusal(const std::string& reason) {
  Response refused = Response::failure(std::string(kKillSwitchFailedPrefix) + reason + kKillSwitchFailedSuffix);
#if defined(__linux__)
  // A block that stood before (a drop) still stands, and says so.
  if (auto state = helper_guard::guard_state(false); state != "off") refused.kill_switch = state;
#endif
  return refused;
}

#if defined(__linux__)
// At start: the sing-box an earlier helper started is this helper's session again, with its DNS.
bool take_back_session(helper_dns::LinkSet& links_before) {
  auto taken = take_back_written_session(kCloseGrace);
  if (!taken) return false;
  {
    std::lock_guard lock(STATE_MUTEX);
    STATE.child = std::move(taken->child);
    STATE.pid = static_cast<std::uint32_t>(taken->record.process.pid);
    STATE.owner = taken->record.owner;
  }
  links_before = taken->record.links_before;
  helper_dns::dns_begin_at(taken->record.tun_address, taken->record.links_before);
  return true;
}

// A session (or a block) whose owner left the machine to another user ends: the next user is
// neither routed through it nor locked out by it. Until someone else takes a seat it stands (a
// block at boot before anyone logs in).
void end_if_owner_left() {
  std::lock_guard ops(OPS_MUTEX);
  auto owner = session_owner();
  if (!owner || *owner == 0 || !owner_has_left(*owner)) return;
  stop_vpn();
  helper_guard::guard_end();
  std::fprintf(stderr, "session: uid %u has no login session left and another user has the seat; ended its session\n",
               static_cast<unsigned>(*owner));
}

#endif

Result<Admission> admit(int fd) {
  auto peer = peer_of(fd);
  if (!peer) return err("getpeereid failed");
  // The peer's process is held before it is judged: the seat check goes by its pid, which is that
  // process's only while it lives.
  Admission a{*peer, std::make_shared<const PeerProcess>(fd, peer->pid)};
  if (peer->uid == 0) return a;
  a.user = lookup_user(peer->uid);
  a.access = a.user ? authorize(*a.user, peer->pid) : Result<Access>(err(a.user.error()));
  return a;
}

// Serves one connection: one request line, one answer. `ping` is open to all; root may only stop
// (any session); others must be at the machine or in the group kivo (access.h), and a session
// belongs to the uid that started it: for anyone else status shows no pid and stop and start are
// refused with kOtherUsersSession. The caller closes `fd`.
Status serve(int fd, std::chrono::milliseconds read_timeout, const Admission& admission) {
  const Peer& peer = admission.peer;
  KIVO_TRY(std::string line, read_line(fd, kMaxRequestLine, read_timeout));
  auto text = protocol::trim(line);
  if (text.empty()) return {};
  auto request = protocol::decode_request(text);
  if (!request) return err("bad request: " + request.error());
  // Root only ends sessions (kivo-vpn-helper --stop); sing-box never runs for root.
  if (peer.uid == 0)
    return write_response(fd, std::holds_alternative<protocol::Stop>(*request) ? stop_for(0)
                                                                               : Response::failure("refusing root peer"));
  if (std::holds_alternative<protocol::Ping>(*request)) return write_response(fd, Response::success());
  if (!admission.user) return write_response(fd, Response::failure(admission.user.error()));
  // A session's owner may always see and end it, from wherever (a second login at the seat leaves
  // the first one inactive): it harms no one else. Starting asks for the right to use the helper.
  const bool owners_own = !std::holds_alternative<protocol::Start>(*request) && session_owner() == peer.uid;
  if (!owners_own) {
    if (!admission.access) return write_response(fd, Response::failure(admission.access.error()));
    // Allowed by its seat, the peer must have lived through the check: else its pid may have been
    // another process's, in another session.
    if (*admission.access == Access::kSeat && admission.process->ended())
      return err("the peer ended before its request was judged");
  }
  Response response = std::visit(
      [&](const auto& r) -> Response {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, protocol::Stop>) {
          return stop_for(peer.uid);
        } else if constexpr (std::is_same_v<T, protocol::Status>) {
          auto pid = status_pid(peer.uid);
          Response status = Response::success(pid);
#if defined(__linux__)
          // Another user's session is not theirs to see: neither its pid nor its DNS state.
          if (pid || !someone_elses(peer.uid)) {
            status.dns = helper_dns::dns_state();
            add_kill_switch(status, pid.has_value());
          }
#endif
          return status;
        } else if constexpr (std::is_same_v<T, protocol::Start>) {
          return start_vpn(peer.uid, r.bin, r.config, r.log, r.kill_switch);
        } else {
          return Response::success();
        }
      },
      *request);
  return write_response(fd, response);
}

}  // namespace

void stop_vpn() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(STATE_MUTEX);
    child = std::move(STATE.child);
    STATE.child.reset();
    STATE.pid.reset();
  }
  // The slow part (sing-box closing, DNS given back) holds only the operations' lock: status
  // never waits on it.
  if (child) child->stop_and_wait(kCloseGrace);
  remove_session_record(state_dir());
#if defined(__linux__)
  helper_dns::dns_end();
#endif
}

void reap_if_exited() {
  std::lock_guard lock(STATE_MUTEX);
  if (STATE.child && STATE.child->exited()) {
    STATE.child.reset();
    STATE.pid.reset();
    remove_session_record(state_dir());
  }
}

std::optional<std::uint32_t> status_pid(uid_t peer_uid) {
  reap_if_exited();
  std::lock_guard lock(STATE_MUTEX);
  if (STATE.owner != peer_uid) return std::nullopt;
  return STATE.pid;
}

Response stop_for(uid_t peer_uid) {
  std::lock_guard ops(OPS_MUTEX);
  if (peer_uid != 0 && someone_elses(peer_uid)) return Response::failure(kOtherUsersSession);
  stop_vpn();
#if defined(__linux__)
  helper_guard::guard_end();
#endif
  return Response::success();
}

Response start_vpn(uid_t peer_uid, const std::string& bin, const std::string& config, const std::string& log,
                   std::optional<protocol::KillSwitch> kill_switch) {
  if (someone_elses(peer_uid)) return Response::failure(kOtherUsersSession);
  auto user = lookup_user(peer_uid);
  if (!user) return Response::failure(user.error());
  if (!is_valid_utf8(user->home)) return Response::failure("invalid home path");
  const std::string allowed = allowed_dir_for(user->home);
  if (auto made = make_dirs_as(*user, allowed); !made) return Response::failure(made.error());

  auto config_parts = split_path(config);
  if (!config_parts.parent) return Response::failure("config has no parent");
  auto log_parts = split_path(log);
  if (!log_parts.parent) return Response::failure("log has no parent");
  // Every path the user named is resolved with the user's rights.
  auto resolved = resolve_as(*user, {allowed, *config_parts.parent, *log_parts.parent, config, bin});
  if (!resolved) return Response::failure(resolved.error());
  const Resolved& allowed_dir = (*resolved)[0];
  const std::string allowed_canonical = allowed_dir.error == 0 ? allowed_dir.path : allowed;
  auto under_allowed = [&](const std::string& given, const Resolved& r) -> Status {
    if (r.error != 0) return err("canonicalize " + given + ": " + sys_message(r.error));
    if (!is_within(r.path, allowed_canonical)) return err("path " + given + " is outside allowed dir " + allowed);
    return {};
  };
  if (auto s = under_allowed(*config_parts.parent, (*resolved)[1]); !s) return Response::failure(s.error());
  if (auto s = under_allowed(*log_parts.parent, (*resolved)[2]); !s) return Response::failure(s.error());
  if (config_parts.file_name != "sing-box.json") return Response::failure("config must be named sing-box.json");
  if (log_parts.file_name != "sing-box.log") return Response::failure("log must be named sing-box.log");
  const Resolved& config_file = (*resolved)[3];
  if (config_file.error != 0 || !config_file.regular) return Response::failure("config not found: " + config);
  // The file itself may be a link: it is judged, and run, by where it leads.
  if (auto s = under_allowed(config, config_file); !s) return Response::failure(s.error());
  const Resolved& bin_file = (*resolved)[4];
  if (bin_file.error != 0) return Response::failure("canonicalize " + bin + ": " + sys_message(bin_file.error));
  auto exe = validate_resolved_bin(bin_file.path);
  if (!exe) return Response::failure(exe.error());

  if (auto caps = check_network_file_caps(*exe); !caps) return Response::failure(caps.error());

  auto bytes = read_as(*user, config_file.path, kMaxConfigBytes, ReadPart::kWhole);
  if (!bytes) return Response::failure("config not readable: " + bytes.error());
  auto checked = check_config(*bytes, {allowed_canonical});
  if (!checked) return Response::failure(checked.error());

  SpawnPlan plan{*exe, std::move(*bytes), *split_path(config_file.path).parent, (*resolved)[2].path + "/sing-box.log"};
#if defined(__linux__)
  const ConfigFacts facts = config_facts(*checked);
  // The table is made ready (names looked up) before anything is held: fails closed, starting nothing.
  std::optional<helper_guard::PreparedBlock> block;
  if (kill_switch) {
    auto prepared = helper_guard::guard_prepare(facts, kill_switch->allow_lan);
    if (!prepared) return kill_switch_refusal(prepared.error());
    block = std::move(*prepared);
  }
#endif
  // A failed start's log tail is read after the lock is let go: reading it runs with the user's
  // rights, and a stop must not wait for that.
  bool with_log_tail = false;
  Response answer = [&]() -> Response {
    std::lock_guard ops(OPS_MUTEX);
    if (someone_elses(peer_uid)) return Response::failure(kOtherUsersSession);
#if defined(__linux__)
    // The new table replaces the old one before the old sing-box goes, so a restart after a drop
    // never lets traffic out; a start without the kill switch ends the owner's table.
    if (block)
      if (auto guarded = helper_guard::guard_begin(peer_uid, std::move(*block)); !guarded)
        return kill_switch_refusal(guarded.error());
    stop_vpn();
    if (!kill_switch) helper_guard::guard_end();
#else
    (void)kill_switch;
    stop_vpn();
#endif
    // A start that fails ends a table it put in place, and says when something still blocks.
    auto failed = [](Response r) {
#if defined(__linux__)
      helper_guard::guard_start_failed();
      if (auto state = helper_guard::guard_state(false); state != "off") r.kill_switch = state;
#endif
      return r;
    };
#if defined(__linux__)
    // Whatever links there are now, none of them is the tunnel's.
    const auto links_before = helper_dns::current_links();
#endif
    auto spawned = spawn_singbox(*user, plan);
    if (auto* failure = std::get_if<SpawnFailure>(&spawned)) {
      switch (failure->stage) {
        case SpawnFailure::kOpenLog: return failed(Response::failure("open log: " + failure->message));
        case SpawnFailure::kCloneLog: return failed(Response::failure("clone log: " + failure->message));
        case SpawnFailure::kSpawn:
          with_log_tail = !failure->timed_out;
          return failed(Response::failure("spawn sing-box: " + failure->message));
      }
    }
    auto child = ChildProcess::adopt(std::get<pid_t>(spawned));
    if (!child) return failed(Response::failure("the helper is busy; try again"));
    // Judged by whether the child has exited: it is reaped at once, so `ps -p` would not do.
    if (child->wait_for_exit(kStartupCheck)) {
      with_log_tail = true;
      return failed(Response::failure("sing-box exited immediately after start"));
    }
    auto pid = static_cast<std::uint32_t>(child->pid());
#if defined(__linux__)
    const auto& tun_address = facts.tun_address;
    record_session(peer_uid, child->pid(), tun_address, links_before);
#endif
    {
      std::lock_guard lock(STATE_MUTEX);
      STATE.child = std::move(child);
      STATE.pid = pid;
      STATE.owner = peer_uid;
    }
    Response started = Response::success(pid);
#if defined(__linux__)
    started.dns = helper_dns::dns_begin_at(tun_address, links_before);
    if (kill_switch) helper_guard::guard_follow_tunnel(links_before);
#endif
    add_kill_switch(started, true);
    return started;
  }();
  if (with_log_tail) answer.log_tail = tail_log(*user, plan.log);
  return answer;
}

Status write_response(int fd, const Response& response) {
  std::string line;
  line.reserve(128);
  line = protocol::encode(response);
  line += '\n';
  return write_all(fd, line);
}

int stop_from_command_line() {
  if (geteuid() != 0) {
    std::fputs("kivo-vpn-helper --stop must run as root\n", stderr);
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string path = protocol::socket_path();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bool connected = fd >= 0 && path.size() < sizeof addr.sun_path &&
                   (path.copy(addr.sun_path, path.size()), connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  auto answer = connected && write_all(fd, protocol::encode(protocol::Request{protocol::Stop{}}) + "\n")
                    ? read_line(fd, kMaxRequestLine, kDefaultReadTimeout)
                    : Result<std::string>(err(sys_message(errno)));
  if (fd >= 0) close(fd);
  auto response = answer ? protocol::decode_response(protocol::trim(*answer)) : Result<Response>(err(answer.error()));
  if (!response || !response->ok) {
    std::fprintf(stderr, "kivo-vpn-helper --stop: %s\n",
                 (!response ? response.error() : response->error.value_or("refused")).c_str());
    return 1;
  }
  std::puts("kivo-vpn-helper: any VPN session has been stopped");
  return 0;
}

int run() {
  if (geteuid() != 0) {
    std::fputs("kivo-vpn-helper must run as root\n", stderr);
    return 1;
  }
  // A peer that has gone away makes a write fail; it must not end the service.
  signal(SIGPIPE, SIG_IGN);
  const std::string path = protocol::socket_path();
  const auto read_timeout = read_timeout_from_env();

  auto claimed = claim_the_socket(path);
  if (!claimed) {
    std::fprintf(stderr, "kivo-vpn-helper: %s\n", claimed.error().c_str());
    return 1;
  }
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener >= 0) fcntl(listener, F_SETFD, FD_CLOEXEC);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int error = 0;
  if (listener < 0) {
    error = errno;
  } else if (path.size() >= sizeof addr.sun_path) {
    error = ENAMETOOLONG;
  } else {
    path.copy(addr.sun_path, path.size());
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, SOMAXCONN) != 0)
      error = errno;
  }
  if (error != 0) {
    std::fprintf(stderr, "bind %s: %s\n", path.c_str(), sys_message(error).c_str());
    return 1;
  }
  chmod(path.c_str(), 0666);
#if defined(__linux__)
  // A restart (a crash, an upgrade) keeps the session and the block; only what no session owns
  // any more is given back.
  helper_dns::LinkSet links_before;
  const bool taken_back = take_back_session(links_before);
  if (!taken_back) helper_dns::dns_restore_leftovers();
  helper_guard::guard_restore(taken_back, links_before);
#endif
#if defined(__linux__)
  if (!watch_logins(end_if_owner_left)) std::fputs("session: logins cannot be watched (no thread)\n", stderr);
#endif
  std::fprintf(stderr, "kivo-vpn-helper listening on %s\n", path.c_str());

  bool accept_failing = false;
  for (;;) {
#if defined(__linux__)
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int conn = accept(listener, nullptr, nullptr);
    if (conn >= 0) {
      fcntl(conn, F_SETFD, FD_CLOEXEC);
      int one = 1;  // no MSG_NOSIGNAL on macOS
      setsockopt(conn, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
    }
#endif
    if (conn < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      // Out of descriptors or memory: wait for connections to end instead of spinning, and say
      // so once per episode.
      if (!accept_failing) std::fprintf(stderr, "accept: %s (backing off)\n", sys_message(e).c_str());
      accept_failing = true;
      std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    accept_failing = false;
    // Who may use the helper is judged once, from the peer alone (the user and group databases
    // and logind's records), and chooses its pool.
    auto admission = admit(conn);
    const bool may_use = admission && admission->may_use();
    ConnectionCount& pool = may_use ? USERS : PING_ONLY;
    if (!admission || !pool.admit(admission->peer.uid)) {
      // Over the caps: a descriptor is held by nobody for longer than this.
      close(conn);
      continue;
    }
    uid_t uid = admission->peer.uid;
    const auto timeout = may_use ? read_timeout : std::min<std::chrono::milliseconds>(read_timeout, kPingOnlyReadTimeout);
    try {
      std::thread([conn, uid, timeout, &pool, admitted = std::move(*admission)] {
        Status served = serve(conn, timeout, admitted);
        close(conn);
        pool.release(uid);
        if (!served) std::fprintf(stderr, "client error: %s\n", served.error().c_str());
      }).detach();
    } catch (const std::system_error&) {
      (void)write_response(conn, Response::failure("the helper is busy; try again"));
      close(conn);
      pool.release(uid);
    }
  }
}

}  // namespace kivo::unix_main
