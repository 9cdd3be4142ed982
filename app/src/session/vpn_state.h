// The process-wide VPN session record, its poisonable lock, and the liveness tests every user needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace kivo {

// What a command answers when it finds a lock poisoned.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// A mutex around one value that becomes poisoned when a holder leaves its scope by an
// exception: the value may then be half-written, so later users must not trust it.
// Commands turn the poisoned state into kPoisonedLock; background work skips its writes.
template <class T>
class PoisonableMutex {
 public:
  // Holds the lock; poisons the mutex when destroyed during stack unwinding that began
  // after it was taken.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is free. Error kPoisonedLock (with the lock released again) when
  // an earlier holder failed inside.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> held(mu_);
    if (poisoned_.load(std::memory_order_acquire)) return err(kPoisonedLock);
    return Guard(this, std::move(held));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // Declares the value trustworthy again (tests, and a deliberate recovery).
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// The one session record. A present helper_pid means a session is recorded.
struct VpnState {
  std::optional<std::uint32_t> helper_pid;  // sing-box run by the helper for this session
  std::optional<std::string> clash_secret;  // Clash API secret of the running configuration
  std::optional<std::string> dns_service;   // in-memory copy of the pinned DNS service
  bool kill_switch = false;                 // the helper blocks traffic outside the tunnel
};

using VpnLock = PoisonableMutex<VpnState>;

// VPN: created on first use (before main), never destroyed, so late threads never see it gone.
// Hold it only while fields are read or written (plus the ps test in vpn_is_running and the
// teardown's read of the pin file): never across a helper exchange, a DNS command, a file
// write or an event emission, and take no other lock while holding it.
extern VpnLock& VPN;

// True exactly when `ps -p <pid>` exits with status 0; false when ps cannot be run.
bool is_pid_alive(std::uint32_t pid);

// Call with VPN held. True when helper_pid names a live process. Changes nothing: callers that
// find the core gone end its session through session_alive (session/controller.h).
bool vpn_is_running(const VpnState& state);

}  // namespace kivo
