#include "session/vpn_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "fake_shell.h"

namespace kivo {
namespace {

// A process id that surely names no process: a child that has exited and been reaped.
std::uint32_t reaped_child_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

void poison(PoisonableMutex<VpnState>& m) {
  try {
    auto held = m.lock();
    ASSERT_TRUE(held);
    (*held)->helper_pid = 7;
    throw std::runtime_error("task failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(IsPidAlive, OwnProcessIsAliveAndAnEndedOneIsNot) {
  EXPECT_TRUE(is_pid_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(is_pid_alive(reaped_child_pid()));
}

TEST(IsPidAlive, FalseWhenPsCannotRun) {
  testing::TempDir empty;
  std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  bool alive = is_pid_alive(static_cast<std::uint32_t>(::getpid()));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(alive);
}

TEST(VpnIsRunning, AnswersFromTheProcessAndLeavesTheRecordToWhoeverEndsTheSession) {
  const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* name;
    std::optional<std::uint32_t> pid;
    bool want_running;
  } cases[] = {
      {"live process", me, true},
      {"ended process", reaped_child_pid(), false},
      {"no session", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VpnState state{c.pid, "s3cret", "Wi-Fi"};
    EXPECT_EQ(vpn_is_running(state), c.want_running);
    // An ended process stays recorded so that end_session_of knows the session is its to end.
    EXPECT_EQ(state.helper_pid, c.pid);
    EXPECT_EQ(state.clash_secret, "s3cret");
  }
}

TEST(PoisonableMutex, AnExceptionLeavingTheHolderPoisonsIt) {
  PoisonableMutex<VpnState> m;
  poison(m);
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");

  // The refusal released the lock: another thread can still get through to the same answer.
  std::thread other([&] { EXPECT_FALSE(m.lock()); });
  other.join();

  m.clear_poison();
  auto held = m.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->helper_pid, 7u);  // the half-done write is visible, which is why it was refused
}

TEST(PoisonableMutex, NormalExitsAndMovesDoNotPoison) {
  PoisonableMutex<VpnState> m;
  {
    auto held = m.lock();
    ASSERT_TRUE(held);
    auto moved = std::move(held).value();
    moved->dns_service = "Wi-Fi";
  }
  EXPECT_FALSE(m.is_poisoned());

  // A lock taken and released inside a destructor that runs during unwinding did not fail.
  struct LocksWhileUnwinding {
    PoisonableMutex<VpnState>& m;
    ~LocksWhileUnwinding() {
      auto held = m.lock();
      if (held) (*held)->clash_secret = "set during cleanup";
    }
  };
  try {
    LocksWhileUnwinding cleanup{m};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  auto held = m.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->clash_secret, "set during cleanup");
}

TEST(PoisonableMutex, GlobalRecordCanBePoisonedAndRecovered) {
  { auto held = VPN.lock(); ASSERT_TRUE(held); }
  try {
    auto held = VPN.lock();
    throw std::logic_error("boom");
  } catch (const std::logic_error&) {
  }
  EXPECT_EQ(VPN.lock().error(), kPoisonedLock);
  VPN.clear_poison();
  auto held = VPN.lock();
  ASSERT_TRUE(held);
  **held = VpnState{};
}

}  // namespace
}  // namespace kivo
