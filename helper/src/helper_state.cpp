#include "helper_state.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include "child_process.h"
#include "paths.h"
#include "session_record.h"
#include "state_loop.h"
#include "takeover.h"
#include "unix_main.h"
#if defined(__linux__)
#include "resolver/dns_session.h"
#include "resolver/tun_link.h"
#endif

namespace kivo::unix_main {
namespace {

using protocol::Response;
using namespace std::chrono_literals;

// How long sing-box has to show it does not exit at once.
constexpr auto kStartupCheck = 1200ms;
// How long a sing-box the helper spawned may take to close before it is killed.
constexpr auto kCloseGrace = 3s;

// What the lane changes: the system's side of the session. Everything else is the loop's alone.
struct System {
#if defined(__linux__)
  helper_guard::GuardState guard;
  helper_dns::DnsState dns;
#endif
};

struct Tracked {
  std::shared_ptr<ChildProcess> child;
  std::optional<std::uint32_t> pid;
  uid_t owner = 0;  // who started it: only they see, stop or replace it
};

// A start from the moment it reaches the loop until it is answered.
struct Starting {
  StartPlan plan;
  std::promise<StartAnswer> reply;
  bool cancelled = false;  // a stop came: it ends as soon as its step in flight reports back
  bool checked = false;    // its sing-box's first moments are judged
  std::shared_ptr<ChildProcess> child;
#if defined(__linux__)
  helper_dns::LinkSet links_before;
#endif
};

// Open connections, per peer uid and in all: one account cannot take every descriptor or thread,
// and the owner of a session still reaches the helper while another holds its share. Accounts that
// may not use the helper (they may only ping) have a small pool of their own, so that they cannot
// fill the pool of those who may; root's are not counted.
struct PoolCount {
  int per_uid;
  int total;
  std::map<uid_t, int> by_uid;
  int all = 0;
  bool admit(uid_t uid) {
    // Root's `--stop` always gets through: root could take the descriptors anyway.
    if (uid == 0) return true;
    int& mine = by_uid[uid];
    if (all >= total || mine >= per_uid) {
      if (mine == 0) by_uid.erase(uid);
      return false;
    }
    ++mine;
    ++all;
    return true;
  }
  void release(uid_t uid) {
    if (uid == 0) return;
    --all;
    if (--by_uid[uid] <= 0) by_uid.erase(uid);
  }
};

class Owner {
 public:
  Owner() : lane_(loop_, system_) {}

  StateLoop& loop() { return loop_; }

  // Before the loop runs: what the restart took back.
  void set_initial(System system, Tracked session) {
    system_ = std::move(system);
    session_ = std::move(session);
  }
  bool start() {
    if (!lane_.start() || !loop_.start()) return false;
    loop_.post([this] { arm_ticks(); });
    return true;
  }

  // Everything below runs in the loop.

  PoolCount& pool(Pool p) { return p == Pool::kUsers ? users_ : ping_only_; }

  std::optional<uid_t> session_owner() const {
    if (session_.pid) return session_.owner;
    if (starting_ && !starting_->cancelled) return starting_->plan.uid;
#if defined(__linux__)
    return helper_guard::guard_owner(system_.guard);
#else
    return std::nullopt;
#endif
  }
  bool someone_elses(uid_t uid) const {
    auto owner = session_owner();
    return owner && *owner != uid;
  }

  std::optional<std::string> kill_switch(bool singbox_running) const {
#if defined(__linux__)
    return helper_guard::guard_state(system_.guard, singbox_running);
#else
    (void)singbox_running;
    return std::nullopt;
#endif
  }

  Response status(uid_t uid) const {
    std::optional<std::uint32_t> pid = session_.owner == uid ? session_.pid : std::nullopt;
    Response status = Response::success(pid);
#if defined(__linux__)
    // Another user's session is not theirs to see: neither its pid nor its DNS state.
    if (pid || !someone_elses(uid)) {
      status.dns = system_.dns.state;
      status.kill_switch = kill_switch(pid.has_value());
    }
#endif
    return status;
  }

  Response refusal(const std::string& reason) const {
    Response refused = Response::failure(std::string(kKillSwitchFailedPrefix) + reason + kKillSwitchFailedSuffix);
    // A block that stood before (a drop) still stands, and says so.
    if (auto state = kill_switch(false); state && *state != "off") refused.kill_switch = state;
    return refused;
  }

  void stop(uid_t uid, std::shared_ptr<std::promise<Response>> reply, std::string why = {}) {
    if (uid != 0 && someone_elses(uid)) return reply->set_value(Response::failure(kOtherUsersSession));
    // Every start that came before this stop ends: the one under way as soon as its step in flight
    // reports back, and whatever sing-box it brought up with the session's.
    std::shared_ptr<ChildProcess> fresh;
    if (starting_ && (uid == 0 || starting_->plan.uid == uid)) {
      starting_->cancelled = true;
      fresh = std::move(starting_->child);
    }
    for (auto it = queued_.begin(); it != queued_.end();) {
      if (uid != 0 && (*it)->plan.uid != uid) {
        ++it;
        continue;
      }
      (*it)->reply.set_value(StartAnswer{Response::failure(kStoppedWhileStarting)});
      it = queued_.erase(it);
    }
    auto old = std::move(session_.child);
    const uid_t owner = session_.owner;
    session_ = Tracked{};
    session_.owner = owner;
    lane_.run(
        [fresh, old](System& s) {
          if (fresh) fresh->stop_and_wait(kCloseGrace);
          if (old) old->stop_and_wait(kCloseGrace);
          remove_session_record(state_dir());
#if defined(__linux__)
          helper_dns::dns_end(s.dns);
          helper_guard::guard_end(s.guard);
#else
          (void)s;
#endif
        },
        [this, reply, why = std::move(why)] {
          if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
          reply->set_value(Response::success());
          arm_ticks();
        });
  }

  void end_if_owner_left(uid_t owner) {
    auto now = session_owner();
    if (!now || *now != owner || owner == 0) return;
    stop(0, std::make_shared<std::promise<Response>>(),
         "session: uid " + std::to_string(owner) +
             " has no login session left and another user has the seat; ended its session");
  }

  void start(std::shared_ptr<Starting> s) {
    if (someone_elses(s->plan.uid)) return answer(s, Response::failure(kOtherUsersSession));
    // One start at a time; a later one waits for the one under way.
    if (starting_) {
      queued_.push_back(std::move(s));
      return;
    }
    begin(std::move(s));
  }

  void child_exited(const std::shared_ptr<ChildProcess>& child) {
    if (starting_ && starting_->child == child && !starting_->checked) {
      starting_->checked = true;
      return failed(starting_, Response::failure("sing-box exited immediately after start"), true);
    }
    if (session_.child != child) return;
    const uid_t owner = session_.owner;
    session_ = Tracked{};
    session_.owner = owner;
    lane_.run([](System&) { remove_session_record(state_dir()); }, nullptr);
  }

 private:
  void answer(const std::shared_ptr<Starting>& s, Response response, bool with_log_tail = false) {
    s->reply.set_value(StartAnswer{std::move(response), with_log_tail});
  }

  // The start under way is over: the next one waiting begins.
  void finish(const std::shared_ptr<Starting>& s, Response response, bool with_log_tail = false) {
    answer(s, std::move(response), with_log_tail);
    if (starting_ == s) starting_.reset();
    arm_ticks();
    while (!starting_ && !queued_.empty()) {
      auto next = std::move(queued_.front());
      queued_.pop_front();
      if (someone_elses(next->plan.uid)) answer(next, Response::failure(kOtherUsersSession));
      else begin(std::move(next));
    }
  }

  // A start that fails ends a table it put in place, and says when something still blocks.
  void failed(const std::shared_ptr<Starting>& s, Response response, bool with_log_tail = false) {
    auto child = std::move(s->child);
    lane_.run(
        [child](System& sys) {
          if (child) child->stop_and_wait(kCloseGrace);
#if defined(__linux__)
          helper_guard::guard_start_failed(sys.guard);
#else
          (void)sys;
#endif
        },
        [this, s, response = std::move(response), with_log_tail]() mutable {
          if (auto state = kill_switch(false); state && *state != "off") response.kill_switch = state;
          finish(s, std::move(response), with_log_tail);
        });
  }

  // A start that a stop overtook: only the sing-box it brought up is left to end.
  void overtaken(const std::shared_ptr<Starting>& s) {
    auto child = std::move(s->child);
    if (!child) return finish(s, Response::failure(kStoppedWhileStarting));
    lane_.run([child](System&) { child->stop_and_wait(kCloseGrace); },
              [this, s] { finish(s, Response::failure(kStoppedWhileStarting)); });
  }

  void begin(std::shared_ptr<Starting> s) {
    starting_ = s;
#if defined(__linux__)
    // The new table replaces the old one before the old sing-box goes, so a restart after a drop
    // never lets traffic out.
    if (s->plan.block) {
      auto result = std::make_shared<Status>();
      lane_.run(
          [result, block = std::move(*s->plan.block), uid = s->plan.uid](System& sys) mutable {
            *result = helper_guard::guard_begin(sys.guard, uid, std::move(block));
          },
          [this, s, result] {
            if (!*result) return finish(s, refusal(result->error()));
            replace_old(s);
          });
      return;
    }
#endif
    replace_old(s);
  }

  // The user's own session (and, for a start without the kill switch, their table) goes.
  void replace_old(const std::shared_ptr<Starting>& s) {
    if (s->cancelled) return overtaken(s);
    auto old = std::move(session_.child);
    session_ = Tracked{};
    session_.owner = s->plan.uid;
    const bool end_guard = !s->plan.kill_switch;
#if defined(__linux__)
    auto links = std::make_shared<helper_dns::LinkSet>();
#endif
    lane_.run(
        [=](System& sys) {
          if (old) old->stop_and_wait(kCloseGrace);
          remove_session_record(state_dir());
#if defined(__linux__)
          helper_dns::dns_end(sys.dns);
          if (end_guard) helper_guard::guard_end(sys.guard);
          // Whatever links there are now, none of them is the tunnel's.
          *links = helper_dns::current_links();
#else
          (void)sys;
          (void)end_guard;
#endif
        },
        [=, this] {
#if defined(__linux__)
          s->links_before = *links;
#endif
          spawn(s);
        });
  }

  // The spawn runs outside: up to its exec the child has the user's rights, and the user may hold it.
  void spawn(const std::shared_ptr<Starting>& s) {
    if (s->cancelled) return overtaken(s);
    try {
      std::thread([this, s, user = s->plan.user, plan = s->plan.spawn] {
        auto spawned = spawn_singbox(user, plan);
        loop_.post([this, s, spawned = std::move(spawned)] { spawned_as(s, spawned); });
      }).detach();
    } catch (const std::system_error&) {
      failed(s, Response::failure("the helper is busy; try again"));
    }
  }

  void spawned_as(const std::shared_ptr<Starting>& s, const std::variant<pid_t, SpawnFailure>& spawned) {
    // A start that failed says why, also when a stop overtook it meanwhile.
    if (const auto* failure = std::get_if<SpawnFailure>(&spawned)) {
      switch (failure->stage) {
        case SpawnFailure::kOpenLog: return failed(s, Response::failure("open log: " + failure->message));
        case SpawnFailure::kCloneLog: return failed(s, Response::failure("clone log: " + failure->message));
        case SpawnFailure::kSpawn:
          return failed(s, Response::failure("spawn sing-box: " + failure->message), !failure->timed_out);
      }
    }
    s->child = ChildProcess::adopt(std::get<pid_t>(spawned), [this](const std::shared_ptr<ChildProcess>& c) {
      loop_.post([this, c] { child_exited(c); });
    });
    if (!s->child) return failed(s, Response::failure("the helper is busy; try again"));
    if (s->cancelled) return overtaken(s);
    // Judged by whether the child has exited (child_exited) within the check's time.
    loop_.after(kStartupCheck, [this, s] {
      if (s->checked) return;
      s->checked = true;
      if (s->cancelled) return overtaken(s);
      established(s);
    });
  }

  void established(const std::shared_ptr<Starting>& s) {
    const auto pid = static_cast<std::uint32_t>(s->child->pid());
    session_ = Tracked{std::move(s->child), pid, s->plan.uid};
#if defined(__linux__)
    lane_.run(
        [pid, uid = s->plan.uid, tun = s->plan.tun_address, links = s->links_before, ks = s->plan.kill_switch](System& sys) {
          record_session(uid, static_cast<pid_t>(pid), tun, links);
          helper_dns::dns_begin_at(sys.dns, tun, links);
          if (ks) helper_guard::guard_follow_tunnel(sys.guard, links);
        },
        [this, s, pid] {
          // A stop that came meanwhile has ended the session again, after this change.
          if (s->cancelled) return finish(s, Response::failure(kStoppedWhileStarting));
          Response started = Response::success(pid);
          started.dns = system_.dns.state;
          started.kill_switch = kill_switch(true);
          finish(s, std::move(started));
        });
#else
    Response started = Response::success(pid);
    finish(s, std::move(started));
#endif
  }

  // The DNS checks and the kill switch's following of the tunnel's link, as lane changes, while
  // there is something to check or follow.
  void arm_ticks() {
#if defined(__linux__)
    if (system_.dns.session && !dns_tick_) {
      dns_tick_ = true;
      loop_.after(helper_dns::dns_check_interval(), [this] {
        lane_.run([](System& sys) { helper_dns::dns_check(sys.dns); },
                  [this] {
                    dns_tick_ = false;
                    arm_ticks();
                  });
      });
    }
    if (system_.guard.follow_until && !follow_tick_) {
      follow_tick_ = true;
      loop_.after(helper_guard::kFollowEvery, [this] {
        lane_.run([](System& sys) { helper_guard::guard_follow_step(sys.guard); },
                  [this] {
                    follow_tick_ = false;
                    arm_ticks();
                  });
      });
    }
#endif
  }

  StateLoop loop_;
  System system_;
  Lane<System> lane_;
  Tracked session_;
  std::shared_ptr<Starting> starting_;
  std::deque<std::shared_ptr<Starting>> queued_;
  PoolCount users_{16, 128};
  PoolCount ping_only_{4, 32};
  bool dns_tick_ = false;
  bool follow_tick_ = false;
};

Owner& owner() {
  static Owner* o = new Owner();  // lives as long as the process; never torn down under its threads
  return *o;
}

}  // namespace

bool state_begin() {
  Owner& o = owner();
  System system;
  Tracked session;
#if defined(__linux__)
  // A restart (a crash, an upgrade) keeps the session and the block; only what no session owns
  // any more is given back.
  helper_dns::LinkSet links_before;
  auto taken = take_back_written_session(kCloseGrace, [&o](const std::shared_ptr<ChildProcess>& c) {
    o.loop().post([&o, c] { o.child_exited(c); });
  });
  if (taken) {
    session.child = std::move(taken->child);
    session.pid = static_cast<std::uint32_t>(taken->record.process.pid);
    session.owner = taken->record.owner;
    links_before = taken->record.links_before;
    helper_dns::dns_begin_at(system.dns, taken->record.tun_address, links_before);
  } else {
    helper_dns::dns_restore_leftovers();
  }
  system.guard = helper_guard::guard_restore(taken.has_value(), links_before);
#endif
  o.set_initial(std::move(system), std::move(session));
  return o.start();
}

bool state_admit(uid_t uid, Pool pool) {
  return owner().loop().call([uid, pool] { return owner().pool(pool).admit(uid); });
}

void state_release(uid_t uid, Pool pool) {
  owner().loop().post([uid, pool] { owner().pool(pool).release(uid); });
}

std::optional<uid_t> state_session_owner() {
  return owner().loop().call([] { return owner().session_owner(); });
}

Response state_status(uid_t uid) {
  return owner().loop().call([uid] { return owner().status(uid); });
}

Response state_kill_switch_refusal(const std::string& reason) {
  return owner().loop().call([&reason] { return owner().refusal(reason); });
}

Response state_stop(uid_t uid) {
  auto reply = std::make_shared<std::promise<Response>>();
  auto answer = reply->get_future();
  owner().loop().post([uid, reply] { owner().stop(uid, reply); });
  return answer.get();
}

StartAnswer state_start(StartPlan plan) {
  auto s = std::make_shared<Starting>();
  s->plan = std::move(plan);
  auto answer = s->reply.get_future();
  owner().loop().post([s] { owner().start(s); });
  return answer.get();
}

void state_end_if_owner_left(uid_t uid) {
  owner().loop().post([uid] { owner().end_if_owner_left(uid); });
}

}  // namespace kivo::unix_main
