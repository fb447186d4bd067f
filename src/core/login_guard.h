// The guard against guessing waiter codes: it counts wrong codes per tablet address and,
// after `failures_allowed` of them within a minute, refuses that address's logins for
// `lock` (they are answered as a wrong code, without a lookup). Each lock is logged once,
// when it begins, and shown on the status page while it lasts; a right code resets the
// address's count. No code is ever logged.
//
// Threads: any thread; a mutex guards the counts and is never held across I/O (the log
// line is written after it is released).
#ifndef DINERVA_CORE_LOGIN_GUARD_H_
#define DINERVA_CORE_LOGIN_GUARD_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/log.h"

namespace dinerva {

class LoginGuard {
 public:
  // `failures_allowed` 0 turns the guard off (every login is looked up).
  LoginGuard(int failures_allowed, std::chrono::seconds lock, const Clock& clock, Log& log);

  // Whether a login from `address` (network byte order) may be looked up now: false while
  // the address is locked.
  bool Allowed(uint32_t address);
  // The outcome of a login that was looked up.
  void Record(uint32_t address, bool right_code);

  struct Lock {
    uint32_t address = 0;
    int64_t seconds_left = 0;  // at least 1
  };
  // The addresses locked now, in address order.
  std::vector<Lock> Locked() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    int failures = 0;
    TimePoint first_failure;  // of the current count
    TimePoint locked_until;   // in the past when not locked
  };
  // Drops entries that neither count nor lock any more (called with mu_ held).
  void Prune(TimePoint now);

  // Constant after construction.
  const int failures_allowed_;
  const std::chrono::seconds lock_;
  const Clock& clock_;
  Log& log_;

  mutable std::mutex mu_;
  std::map<uint32_t, Entry> entries_;  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_CORE_LOGIN_GUARD_H_
