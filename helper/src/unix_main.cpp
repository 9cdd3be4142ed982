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
#include "helper_state.h"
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

// A peer that has not sent its whole request line by then is dropped without an answer.
constexpr auto kDefaultReadTimeout = 10s;

std::string sys_message(int e) { return std::generic_category().message(e); }

// Accounts that may not use the helper (they may only ping) have little time to say so.
constexpr auto kPingOnlyReadTimeout = 2s;
constexpr auto kAcceptBackoff = 100ms;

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

// A start's own slow part, in the asking connection's thread: the user's folders, paths and file
// with the user's rights (each child within its deadline), the check, and the kill switch's
// servers looked up. Holds nothing of the state's, so nobody else waits for it. A refusal is
// the answer.
std::variant<Response, StartPlan> prepare_start(uid_t peer_uid, const protocol::Start& r) {
  const std::string& bin = r.bin;
  const std::string& config = r.config;
  const std::string& log = r.log;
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

  StartPlan plan{peer_uid, *user,
                 SpawnPlan{*exe, std::move(*bytes), *split_path(config_file.path).parent, (*resolved)[2].path + "/sing-box.log"},
                 r.kill_switch.has_value()};
#if defined(__linux__)
  const ConfigFacts facts = config_facts(*checked);
  plan.tun_address = facts.tun_address;
  // The table is made ready (names looked up) before the state sees the start: fails closed,
  // starting nothing.
  if (r.kill_switch) {
    auto prepared = helper_guard::guard_prepare(facts, r.kill_switch->allow_lan);
    if (!prepared) return state_kill_switch_refusal(prepared.error());
    plan.block = std::move(*prepared);
  }
#endif
  return plan;
}

Response start_vpn(uid_t peer_uid, const protocol::Start& r) {
  // Refused at once when another user's session runs: their paths are not looked at.
  auto owner = state_session_owner();
  if (owner && *owner != peer_uid) return Response::failure(kOtherUsersSession);
  auto prepared = prepare_start(peer_uid, r);
  if (auto* refused = std::get_if<Response>(&prepared)) return std::move(*refused);
  auto& plan = std::get<StartPlan>(prepared);
  const UserIds user = plan.user;
  const std::string log = plan.spawn.log;
  StartAnswer answer = state_start(std::move(plan));
  // A failed start's log tail is read here, with the user's rights: the state never waits for it.
  if (answer.with_log_tail) answer.response.log_tail = tail_log(user, log);
  return std::move(answer.response);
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
    return write_response(fd, std::holds_alternative<protocol::Stop>(*request) ? state_stop(0)
                                                                               : Response::failure("refusing root peer"));
  if (std::holds_alternative<protocol::Ping>(*request)) return write_response(fd, Response::success());
  if (!admission.user) return write_response(fd, Response::failure(admission.user.error()));
  // A session's owner may always see and end it, from wherever (a second login at the seat leaves
  // the first one inactive): it harms no one else. Starting asks for the right to use the helper.
  const bool owners_own = !std::holds_alternative<protocol::Start>(*request) && state_session_owner() == peer.uid;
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
          return state_stop(peer.uid);
        } else if constexpr (std::is_same_v<T, protocol::Status>) {
          return state_status(peer.uid);
        } else if constexpr (std::is_same_v<T, protocol::Start>) {
          return start_vpn(peer.uid, r);
        } else {
          return Response::success();
        }
      },
      *request);
  return write_response(fd, response);
}

}  // namespace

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
  if (!state_begin()) {
    std::fputs("kivo-vpn-helper: the state's threads cannot be made\n", stderr);
    return 1;
  }
#if defined(__linux__)
  // A session (or a block) whose owner left the machine to another user ends: the next user is
  // neither routed through it nor locked out by it. Until someone else takes a seat it stands (a
  // block at boot before anyone logs in). Asked from the watch's own thread; the state ends it.
  auto end_if_owner_left = [] {
    auto owner = state_session_owner();
    if (owner && *owner != 0 && owner_has_left(*owner)) state_end_if_owner_left(*owner);
  };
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
    const Pool pool = may_use ? Pool::kUsers : Pool::kPingOnly;
    if (!admission || !state_admit(admission->peer.uid, pool)) {
      // Over the caps: a descriptor is held by nobody for longer than this.
      close(conn);
      continue;
    }
    uid_t uid = admission->peer.uid;
    const auto timeout = may_use ? read_timeout : std::min<std::chrono::milliseconds>(read_timeout, kPingOnlyReadTimeout);
    try {
      std::thread([conn, uid, timeout, pool, admitted = std::move(*admission)] {
        Status served = serve(conn, timeout, admitted);
        close(conn);
        state_release(uid, pool);
        if (!served) std::fprintf(stderr, "client error: %s\n", served.error().c_str());
      }).detach();
    } catch (const std::system_error&) {
      (void)write_response(conn, Response::failure("the helper is busy; try again"));
      close(conn);
      state_release(uid, pool);
    }
  }
}

}  // namespace kivo::unix_main
